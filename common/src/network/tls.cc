/*
 * Builds the client TLS configuration and performs client handshakes. build limits the protocol to
 * TLS 1.2 through 1.3, takes OpenSSL's default cipher suites with kPreferredSuite first, loads a
 * PEM bundle of roots, and requires peer verification. If SSLKEYLOGFILE names a file, handshake
 * secrets are appended to it. connect_tls validates the server name, uses it for SNI and
 * certificate name matching, and returns the stream or a connection-failed NetworkError naming any
 * verification error. Configurations are shared as const, and the OpenSSL context owns the key log
 * file.
 */
#include "sollan_common/network/tls.h"

#include <fcntl.h>
#include <fmt/ostream.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace sollan_common::network {
namespace detail {
extern const std::string_view public_root_certificates_pem;
}  // namespace detail

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

constexpr std::string_view kLogTarget = "sollan_common::network::tls";
constexpr std::string_view kClientLogTarget = "sollan_common::network::client";
constexpr std::uint16_t kPreferredSuite = 0x1301;

// The file named by SSLKEYLOGFILE when the configuration was made. The secrets in it decrypt every
// connection, so it is created private to its owner, only ever appended to, and never reached through a
// symbolic link that someone else could have planted.
class KeyLogFile {
 public:
  explicit KeyLogFile(int fd) : fd_(fd) {}
  ~KeyLogFile() { ::close(fd_); }
  KeyLogFile(const KeyLogFile&) = delete;
  KeyLogFile& operator=(const KeyLogFile&) = delete;

  // Returns null when the variable is unset or empty, or when the file cannot be opened (after a
  // warning); configuration continues without a key log either way.
  static std::unique_ptr<KeyLogFile> open_from_environment() {
    const char* path = std::getenv("SSLKEYLOGFILE");
    if (path == nullptr || *path == '\0') return nullptr;
    // The 0600 mode applies only when the file is created; an existing file keeps its permissions.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      OSTREL_LOG_WARN(kLogTarget, "Unable to open SSLKEYLOGFILE {}: {}", path, std::strerror(errno));
      return nullptr;
    }
    return std::make_unique<KeyLogFile>(fd);
  }

  // One write per line, so that lines of concurrent handshakes never interleave in an appended file.
  void write_line(const char* line) const {
    std::string text(line);
    text.push_back('\n');
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t written = ::write(fd_, data, left);
      // A write interrupted by a signal is retried; any other error, or a write of zero bytes,
      // abandons the rest of the line.
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      // Short writes resume where the last one stopped.
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }

 private:
  int fd_;
};

// The key log lives in the SSL_CTX's extra data, so it goes away with the last connection that uses it.
int key_log_index() {
  // Allocated once per process. The free callback runs when an SSL_CTX holding the pointer is
  // freed; it deletes the KeyLogFile, which closes its descriptor.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<KeyLogFile*>(pointer);
      });
  return index;
}

// OpenSSL's keylog callback. The file is found through the connection's context, and contexts
// without a key log write nothing.
void write_key_log(const SSL* ssl, const char* line) {
  const auto* file =
      static_cast<const KeyLogFile*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), key_log_index()));
  if (file != nullptr) file->write_line(line);
}

// Colon-separated names of only the TLS 1.3 suites or only the older ones, because OpenSSL sets
// the two groups through separate calls. Example: A(1.3), B(1.2), C(1.3) gives "A:C" for true and
// "B" for false.
std::string join_names(const std::vector<CipherSuite>& suites, bool tls13) {
  std::string joined;
  for (const CipherSuite& suite : suites) {
    if (suite.tls13 != tls13) continue;
    if (!joined.empty()) joined.push_back(':');
    joined.append(suite.name);
  }
  return joined;
}

// Takes the oldest queued OpenSSL error and clears the rest, so a later failure does not report a
// stale entry.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// The fixed parts of the configuration; failures are broken invariants (the inputs never change).
std::shared_ptr<const TlsClientConfig> build(std::string_view roots_pem) {
  ssl::context context(ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    panic("TLS client configuration: cannot set the protocol versions: {}", openssl_error_text());
  }
  const CryptoProvider provider = generate_default_provider();
  // The lists keep the provider's order, so this context offers OpenSSL's defaults with the
  // preferred suite first.
  if (SSL_CTX_set_ciphersuites(native, join_names(provider.cipher_suites, true).c_str()) != 1 ||
      SSL_CTX_set_cipher_list(native, join_names(provider.cipher_suites, false).c_str()) != 1) {
    panic("TLS client configuration: cannot set the cipher suites: {}", openssl_error_text());
  }

  // Every certificate in the bundle goes into the store. X509_STORE_add_cert takes its own
  // reference, so each parsed certificate is freed after it is added.
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(roots_pem.data(), static_cast<int>(roots_pem.size()));
  // Reading stops when no further certificate can be read from the buffer.
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, certificate) != 1) {
      panic("TLS client configuration: cannot add a root certificate: {}", openssl_error_text());
    }
    X509_free(certificate);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the bundle reads as "no start line"
  // The context takes ownership of the store.
  SSL_CTX_set_cert_store(native, store);
  // With SSL_VERIFY_PEER and no callback, a server certificate that fails verification aborts the
  // handshake.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);

  if (auto key_log = KeyLogFile::open_from_environment()) {
    // release hands the KeyLogFile to the context's extra data; from here on, the free callback
    // from key_log_index deletes it.
    SSL_CTX_set_ex_data(native, key_log_index(), key_log.release());
    SSL_CTX_set_keylog_callback(native, &write_key_log);
  }
  return std::make_shared<const TlsClientConfig>(std::move(context));
}

bool is_label_char(char c) {
  // The only characters allowed in a label: ASCII letters, digits, hyphen and underscore.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Lists every cipher a default client context offers, in OpenSSL's order, then moves
// kPreferredSuite to the front.
CryptoProvider generate_default_provider() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr)
    panic("TLS client configuration: cannot create a context: {}", openssl_error_text());
  CryptoProvider provider;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    const std::uint16_t id = SSL_CIPHER_get_protocol_id(cipher);
    // TLS 1.3 suites are exactly the codes 0x13xx.
    provider.cipher_suites.push_back(CipherSuite{id, SSL_CIPHER_get_name(cipher), (id >> 8) == 0x13});
  }
  SSL_CTX_free(context);
  auto& suites = provider.cipher_suites;
  auto preferred = std::ranges::find(suites, kPreferredSuite, &CipherSuite::id);
  // Rotating [begin, preferred + 1) moves that one suite to the front and keeps the others in
  // order; for example, A, B, P, C becomes P, A, B, C. An absent suite leaves the order alone.
  if (preferred != suites.end()) std::rotate(suites.begin(), preferred, preferred + 1);
  return provider;
}

std::shared_ptr<const TlsClientConfig> TlsClientConfig::create() {
  // Trusts the built-in bundle of public roots.
  return build(detail::public_root_certificates_pem);
}

std::shared_ptr<const TlsClientConfig> TlsClientConfig::create_with_roots(std::string_view roots_pem) {
  // Trusts only the given PEM roots, not the built-in bundle.
  return build(roots_pem);
}

void debug_fmt(std::string& out, const TlsError& error) {
  // A certificate verification failure is shown in preference to the handshake message.
  if (error.verify) {
    debug::TupleWriter(out, "InvalidCertificate").field(*error.verify).finish();
  } else {
    debug::TupleWriter(out, "HandshakeFailed").field(error.message).finish();
  }
}

bool is_valid_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool last_label_numeric = true;
  std::size_t label_start = 0;
  // i runs one past the end, so the last label is checked in the same place as those ending at a
  // dot.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '.') {
      if (!is_label_char(name[i])) return false;
      continue;
    }
    const std::string_view label = name.substr(label_start, i - label_start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // Each label overwrites this flag, so after the loop it describes the last label only.
    last_label_numeric = std::ranges::all_of(label, [](char c) { return c >= '0' && c <= '9'; });
    label_start = i + 1;
  }
  return !last_label_numeric;
}

asio::awaitable<std::expected<TlsStream, NetworkError>> connect_tls(
    asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
    std::shared_ptr<const TlsClientConfig> config, std::string_view server_name) {
  // An owned copy, because name is still used after the handshake suspends.
  const std::string name(server_name);
  if (!is_valid_dns_name(name)) {
    co_return std::unexpected(
        NetworkError::connection_failed(fmt::format("Invalid DNS name for TLS: {}", name)));
  }
  TlsStream stream(std::move(socket), config->context());
  SSL* ssl = stream.native_handle();
  // Neither the server name indication nor certificate names carry the root's trailing dot.
  const std::string host = name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
  // SNI and certificate host-name checking both use host. The name passed validation above, so a
  // failure to set it is treated as a broken invariant.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    panic("TLS handshake: cannot set the server name {}: {}", name, openssl_error_text());
  }
  // A wildcard must stand for a whole label, so a certificate for "w*.example.com" matches
  // nothing.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

  // Handshake errors arrive as a value. The verify result is read only then, to tell a certificate
  // problem apart from other failures.
  auto [error] =
      co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (error) {
    TlsError failure{error.message(), std::nullopt};
    if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
      failure.verify = X509_verify_cert_error_string(verify);
    }
    co_return std::unexpected(NetworkError::connection_failed(
        fmt::format("TLS failure when connecting to {} (as server_domain={}): {}", fmt::streamed(peer), name,
                    debug::dbg(failure))));
  }
  // The version and suite strings are built only when trace logging is on for this target.
  if (log::enabled(log::Level::Trace, kClientLogTarget)) {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    const std::optional<std::string> version(SSL_get_version(ssl));
    const auto suite =
        cipher != nullptr ? std::optional<std::string>(SSL_CIPHER_get_name(cipher)) : std::nullopt;
    OSTREL_LOG_TRACE(kClientLogTarget, "TLS stream opened to {} with TLS version {} and cipher suite {}",
                     fmt::streamed(peer), debug::dbg(version), debug::dbg(suite));
  }
  co_return std::move(stream);
}

}  // namespace sollan_common::network
