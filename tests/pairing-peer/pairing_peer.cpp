// The phone's side of wireless-debugging pairing, for tests: a TLS 1.3 server
// with a self-signed certificate that runs the SPAKE2 exchange and swaps the
// encrypted peer information with the computer's adb.
//
//   pairing-peer --code 123456 --guid adb-ZORV0001-AbCdEf [--mode normal|drop|silent]
//                [--address 127.0.0.1] [--port 0] [--exit-with-parent]
//
// It prints "port N" once it listens, then one line per connection:
//   "paired code=C"  the computer proved it knew code C and got the guid back
//   "wrong code"     the computer's peer information did not decrypt
//   "dropped"        (mode drop) closed after the TLS handshake, mid-exchange
//   "silent"         (mode silent) accepted and never answered; kept open
//   "failed: WHY"    anything else
// It serves connections one after another until it is ended by a signal
// (with --exit-with-parent also when the process that started it ends).
//
// Built against BoringSSL (Debian's Android build), whose headers clash with
// OpenSSL's, so it is a program of its own.
#include <openssl/aead.h>
#include <openssl/curve25519.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/hkdf.h>
#include <openssl/nid.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t packet_version = 1;
constexpr std::uint8_t type_spake2 = 0;
constexpr std::uint8_t type_peer_info = 1;
constexpr std::size_t header_size = 6;
constexpr std::size_t peer_info_size = 8192;
constexpr std::size_t max_payload = 2 * peer_info_size;
constexpr std::uint8_t peer_info_public_key = 0;
constexpr std::uint8_t peer_info_guid = 1;
constexpr std::size_t exported_key_size = 64;
// The names and the label include their terminating NUL.
constexpr std::string_view client_name{"adb pair client", 16};
constexpr std::string_view server_name{"adb pair server", 16};
constexpr std::string_view export_label{"adb-label", 10};
constexpr std::string_view hkdf_info{"adb pairing_auth aes-128-gcm key"};

struct Options {
  std::string code;
  std::string guid;
  std::string mode = "normal";
  std::string address = "127.0.0.1";
  int port = 0;
  bool exit_with_parent = false;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "pairing-peer: %s\nusage: pairing-peer --code CODE --guid GUID [--mode normal|drop|silent] "
               "[--address A] [--port N] [--exit-with-parent]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--exit-with-parent") {
      o.exit_with_parent = true;
      continue;
    }
    if (i + 1 >= argc) usage("an option lacks its value");
    const std::string v = argv[++i];
    if (a == "--code") {
      o.code = v;
    } else if (a == "--guid") {
      o.guid = v;
    } else if (a == "--mode") {
      o.mode = v;
    } else if (a == "--address") {
      o.address = v;
    } else if (a == "--port") {
      o.port = std::atoi(v.c_str());
    } else {
      usage("unknown option");
    }
  }
  if (o.code.empty() || o.guid.empty()) usage("--code and --guid are required");
  if (o.guid.size() >= peer_info_size - 1) usage("the guid is too long");
  if (o.mode != "normal" && o.mode != "drop" && o.mode != "silent") usage("unknown mode");
  return o;
}

// A fresh P-256 key and a self-signed certificate for it, installed in `ctx`.
bool install_certificate(SSL_CTX* ctx) {
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  EVP_PKEY* key = EVP_PKEY_new();
  X509* cert = X509_new();
  bool ok = ec != nullptr && key != nullptr && cert != nullptr && EC_KEY_generate_key(ec) == 1 &&
            EVP_PKEY_assign_EC_KEY(key, ec) == 1;
  if (ok) {
    ec = nullptr;  // owned by key now
    X509_NAME* name = X509_get_subject_name(cert);
    ok = X509_set_version(cert, X509_VERSION_3) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(cert), 86400) != nullptr && X509_set_pubkey(cert, key) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const std::uint8_t*>("pairing peer"),
                                    -1, -1, 0) == 1 &&
         X509_set_issuer_name(cert, name) == 1 && X509_sign(cert, key, EVP_sha256()) != 0 &&
         SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  }
  EC_KEY_free(ec);
  EVP_PKEY_free(key);
  X509_free(cert);
  return ok;
}

bool read_fully(SSL* ssl, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const int r = SSL_read(ssl, out, static_cast<int>(n));
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_packet(SSL* ssl, std::uint8_t type, const Bytes& payload) {
  Bytes packet{packet_version, type};
  const std::uint32_t len = htonl(static_cast<std::uint32_t>(payload.size()));
  packet.resize(header_size);
  std::memcpy(packet.data() + 2, &len, 4);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return SSL_write(ssl, packet.data(), static_cast<int>(packet.size())) == static_cast<int>(packet.size());
}

// One packet of the expected type; empty on any fault.
Bytes read_packet(SSL* ssl, std::uint8_t type) {
  std::array<std::uint8_t, header_size> h{};
  if (!read_fully(ssl, h.data(), h.size()) || h[0] != packet_version || h[1] != type) return {};
  std::uint32_t len = 0;
  std::memcpy(&len, h.data() + 2, 4);
  len = ntohl(len);
  if (len == 0 || len > max_payload) return {};
  Bytes payload(len);
  if (!read_fully(ssl, payload.data(), payload.size())) return {};
  return payload;
}

// The 12-byte nonce: the direction's 64-bit message counter, then four zero bytes.
std::array<std::uint8_t, 12> nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  std::memcpy(n.data(), &counter, sizeof counter);
  return n;
}

// The exchange after the TLS handshake; returns the line to print.
std::string exchange(SSL* ssl, const Options& o) {
  Bytes password(o.code.begin(), o.code.end());
  password.resize(password.size() + exported_key_size);
  if (SSL_export_keying_material(ssl, password.data() + o.code.size(), exported_key_size, export_label.data(),
                                 export_label.size(), nullptr, 0, 0) != 1) {
    return "failed: no keying material";
  }
  if (o.mode == "drop") return "dropped";

  const Bytes their_msg = read_packet(ssl, type_spake2);
  if (their_msg.empty()) return "failed: no SPAKE2 message";
  SPAKE2_CTX* spake = SPAKE2_CTX_new(spake2_role_bob, reinterpret_cast<const std::uint8_t*>(server_name.data()),
                                     server_name.size(), reinterpret_cast<const std::uint8_t*>(client_name.data()),
                                     client_name.size());
  if (spake == nullptr) return "failed: SPAKE2";
  Bytes our_msg(SPAKE2_MAX_MSG_SIZE);
  std::size_t msg_len = 0;
  std::array<std::uint8_t, SPAKE2_MAX_KEY_SIZE> secret{};
  std::size_t secret_len = 0;
  const bool spake_ok =
      SPAKE2_generate_msg(spake, our_msg.data(), &msg_len, our_msg.size(), password.data(), password.size()) == 1 &&
      SPAKE2_process_msg(spake, secret.data(), &secret_len, secret.size(), their_msg.data(), their_msg.size()) == 1;
  SPAKE2_CTX_free(spake);
  our_msg.resize(msg_len);
  if (!spake_ok || !write_packet(ssl, type_spake2, our_msg)) return "failed: SPAKE2 exchange";

  std::array<std::uint8_t, 16> aes_key{};
  if (HKDF(aes_key.data(), aes_key.size(), EVP_sha256(), secret.data(), secret_len, nullptr, 0,
           reinterpret_cast<const std::uint8_t*>(hkdf_info.data()), hkdf_info.size()) != 1) {
    return "failed: HKDF";
  }
  EVP_AEAD_CTX* aead = EVP_AEAD_CTX_new(EVP_aead_aes_128_gcm(), aes_key.data(), aes_key.size(),
                                        EVP_AEAD_DEFAULT_TAG_LENGTH);
  if (aead == nullptr) return "failed: AEAD";

  std::string outcome;
  const Bytes sealed = read_packet(ssl, type_peer_info);
  Bytes theirs(sealed.size());
  std::size_t theirs_len = 0;
  const auto n_in = nonce(0);
  if (sealed.empty()) {
    outcome = "failed: no peer information";
  } else if (EVP_AEAD_CTX_open(aead, theirs.data(), &theirs_len, theirs.size(), n_in.data(), n_in.size(),
                               sealed.data(), sealed.size(), nullptr, 0) != 1) {
    outcome = "wrong code";
  } else if (theirs_len != peer_info_size || theirs[0] != peer_info_public_key) {
    outcome = "failed: unexpected peer information";
  } else {
    Bytes ours(peer_info_size, 0);
    ours[0] = peer_info_guid;
    std::memcpy(ours.data() + 1, o.guid.data(), o.guid.size());
    Bytes out(ours.size() + EVP_AEAD_max_overhead(EVP_aead_aes_128_gcm()));
    std::size_t out_len = 0;
    const auto n_out = nonce(0);
    if (EVP_AEAD_CTX_seal(aead, out.data(), &out_len, out.size(), n_out.data(), n_out.size(), ours.data(),
                          ours.size(), nullptr, 0) != 1) {
      outcome = "failed: sealing";
    } else {
      out.resize(out_len);
      outcome = write_packet(ssl, type_peer_info, out) ? "paired code=" + o.code : "failed: writing peer information";
    }
  }
  EVP_AEAD_CTX_free(aead);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  if (o.exit_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) return 1;
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 || !install_certificate(ctx)) {
    std::fprintf(stderr, "pairing-peer: cannot set up TLS\n");
    return 1;
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (::inet_pton(AF_INET, o.address.c_str(), &addr.sin_addr) != 1) usage("the address is not an IPv4 address");
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("pairing-peer: listen");
    return 1;
  }
  say("port " + std::to_string(ntohs(addr.sin_port)));

  std::vector<int> held;  // the silent mode's connections, never answered
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    if (o.mode == "silent") {
      held.push_back(fd);
      say("silent");
      continue;
    }
    // A computer that stops answering mid-exchange does not hold the peer up.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx);
    std::string outcome = "failed: TLS handshake";
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
      outcome = exchange(ssl, o);
      if (outcome.starts_with("paired")) {
        // Let the computer read the answer and close first.
        std::uint8_t rest = 0;
        (void)SSL_read(ssl, &rest, 1);
      }
    }
    SSL_free(ssl);
    ::close(fd);
    say(outcome);
  }
}
