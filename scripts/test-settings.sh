# Build settings of the test build: every peer on loopback.
TEST_SETTINGS=()
