# Build settings of the test build: every peer on loopback.
TEST_SETTINGS=(
  -DZORV_TLS_CA_BUNDLE="${ROOT:-$PWD}/build/test-ca/ca.pem"
  -DZORV_ANALYTICS_HOST=127.0.0.1:9
  -DZORV_FEEDBACK_DSN=https://0123456789abcdef0123456789abcdef@127.0.0.1/6
)
