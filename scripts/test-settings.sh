# Build settings of the test build: every peer on loopback. The end-to-end
# tests serve analytics on 27632 and crash reports on 27633.
TEST_SETTINGS=(
  -DZORV_TLS_CA_BUNDLE="${ROOT:-$PWD}/build/test-ca/ca.pem"
  -DZORV_ANALYTICS_HOST=127.0.0.1:27632
  -DZORV_FEEDBACK_DSN=https://0123456789abcdef0123456789abcdef@127.0.0.1/6
  -DZORV_FEEDBACK_PORT=27633
)
# Updates: a signing key of the test build, made here once per build folder,
# and the update server that the window test serves on a fixed loopback port.
_update_key="${ROOT:-$PWD}/build/test-update-key"
if [[ ! -f $_update_key/key.pub ]] && command -v minisign >/dev/null; then
  mkdir -p "$_update_key"
  minisign -G -W -f -p "$_update_key/key.pub" -s "$_update_key/key.sec" </dev/null >/dev/null
fi
if [[ -f $_update_key/key.pub ]]; then
  TEST_SETTINGS+=(-DZORV_UPDATE_PUBKEY="$(base64 -w0 "$_update_key/key.pub")")
fi
TEST_SETTINGS+=(-DZORV_UPDATE_ENDPOINT="https://127.0.0.1:27631/api/v1/updates/assistant/{{target}}/{{arch}}/{{current_version}}?channel=official")
