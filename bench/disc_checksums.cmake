# The SHA-256 peer: OpenSSL's libcrypto (libssl-dev).
find_package(OpenSSL REQUIRED)
target_link_libraries(bench_disc_checksums PRIVATE OpenSSL::Crypto)
