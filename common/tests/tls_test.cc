/*
 * Runs the TLS client against an in-process OpenSSL server on loopback. `handshake` puts a server
 * coroutine and a client coroutine on one io_context and fills a shared Outcome. The server
 * records the SNI it received and whether a client certificate arrived, then writes one byte. The
 * client records its error, or the negotiated version and cipher once that byte is read. The tests
 * check accepted names and versions, the exact refusal messages, DNS name validation, default
 * cipher ordering and SSLKEYLOGFILE handling.
 */
#include "sollan_common/network/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "support/test_certificates.h"

namespace sollan_common::network {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

// Both coroutines in `handshake` write into one Outcome by reference; `result` is set only by the
// client side.
struct Outcome {
  std::expected<void, NetworkError> result;
  std::uint16_t port = 0;
  std::string version;  // negotiated, as the client sees it
  std::string cipher;
  std::string server_name_seen;  // SNI as the server received it
  // Set only after a successful server-side handshake, so it also stays false when the server
  // failed.
  bool client_sent_certificate = false;
};

// The function-local static builds the certificate set once per test process and shares it with
// every handshake; the server certificate covers data.test and *.wild.test.
const testing::TestCertificates& certificates() {
  static const testing::TestCertificates certs =
      testing::make_test_certificates({"data.test", "*.wild.test"});
  return certs;
}

// Each call makes a new configuration trusting the test CA. The key-log tests rely on this,
// because a configuration made at a given moment reflects SSLKEYLOGFILE as it was then.
std::shared_ptr<const TlsClientConfig> trusting_test_ca() {
  return TlsClientConfig::create_with_roots(certificates().ca_pem);
}

// One handshake between `config` and a local OpenSSL server presenting the test certificate.
Outcome handshake(std::shared_ptr<const TlsClientConfig> config, std::string name,
                  int server_max_version = TLS1_3_VERSION) {
  asio::io_context io;
  ssl::context server_context(ssl::context::tls_server);
  server_context.use_certificate_chain(asio::buffer(certificates().server_certificate_pem));
  server_context.use_private_key(asio::buffer(certificates().server_key_pem), ssl::context::pem);
  // Capping the server's version lets a test force TLS 1.2, or an older version the client must
  // refuse.
  SSL_CTX_set_max_proto_version(server_context.native_handle(), server_max_version);
  // Ask for a client certificate without requiring one, to see that none is sent.
  SSL_CTX_set_verify(server_context.native_handle(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  // Port 0 lets the system choose a free loopback port; local_endpoint reads it back for the
  // client and for the port in expected error texts.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint server_address = acceptor.local_endpoint();

  // Stays "not run" if the client coroutine never finishes, for example when the server gives up
  // and run_for times out.
  Outcome outcome{std::unexpected(NetworkError::internal_error("not run"))};
  outcome.port = server_address.port();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Server-side failures just end this coroutine; the client's own error is what the test
        // sees.
        auto [accept_error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (accept_error) co_return;
        ssl::stream<tcp::socket> stream(std::move(socket), server_context);
        auto [error] =
            co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        // SSL_get_servername returns null when the client sent no SNI; that becomes an empty
        // string.
        const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        outcome.server_name_seen = sni != nullptr ? sni : "";
        // The get1 variant adds a reference to the certificate, hence the X509_free right after
        // recording whether one arrived.
        X509* peer_certificate = SSL_get1_peer_certificate(stream.native_handle());
        outcome.client_sent_certificate = peer_certificate != nullptr;
        X509_free(peer_certificate);
        // One byte of application data proves the connection works past the handshake; the client
        // reports success only after reading it.
        co_await asio::async_write(stream, asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect(server_address, asio::use_awaitable);
        auto stream = co_await connect_tls(std::move(socket), server_address, config, name);
        if (!stream) {
          outcome.result = std::unexpected(stream.error());
          co_return;
        }
        char byte = 0;
        auto [error, n] =
            co_await asio::async_read(*stream, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        // A read error or an unexpected byte becomes a transfer failure carrying asio's error
        // message.
        if (error || byte != 'x') {
          outcome.result = std::unexpected(NetworkError::transfer_failed(error.message()));
          co_return;
        }
        outcome.result = {};
        // Version and cipher are read as the client sees them, only on the success path.
        outcome.version = SSL_get_version(stream->native_handle());
        outcome.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(stream->native_handle()));
      },
      asio::detached);
  // The ten-second bound turns a stalled handshake into a failed Outcome instead of a hung test.
  io.run_for(std::chrono::seconds(10));
  return outcome;
}

std::string error_text(const Outcome& outcome) {
  // Renders the error through debug::debug so tests can compare whole error strings, e.g.
  // "ConnectionFailed(...)".
  return outcome.result ? "success" : debug::debug(outcome.result.error());
}

// Each accepted name must reach the server as SNI with the case kept and one trailing dot removed.
// The client must never send a certificate, even though the server asks for one.
TEST(TlsClient, VerifiesTheServerNameAndOffersTheConfiguredSuitesAndVersions) {
  const auto config = trusting_test_ca();
  const struct {
    std::string name;
    int server_max_version;
    std::string version;
  } accepted[] = {
      {"data.test", TLS1_3_VERSION, "TLSv1.3"},
      {"DATA.test.", TLS1_3_VERSION, "TLSv1.3"},
      {"a.wild.test", TLS1_3_VERSION, "TLSv1.3"},
      {"data.test", TLS1_2_VERSION, "TLSv1.2"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name + " up to " + c.version);
    const Outcome outcome = handshake(config, c.name, c.server_max_version);
    EXPECT_TRUE(outcome.result) << error_text(outcome);
    // On failure the remaining fields are empty, so comparing them would only add noise.
    if (!outcome.result) continue;
    EXPECT_EQ(outcome.version, c.version);
    if (c.version == "TLSv1.3") {
      // The cipher is checked only for TLS 1.3, where it confirms AES-128-GCM is the suite chosen.
      EXPECT_EQ(outcome.cipher, "TLS_AES_128_GCM_SHA256");
    }
    // Example: "DATA.test." is expected to arrive as "DATA.test", while "a.wild.test" is expected
    // unchanged.
    EXPECT_EQ(outcome.server_name_seen, c.name.back() == '.' ? c.name.substr(0, c.name.size() - 1) : c.name);
    EXPECT_FALSE(outcome.client_sent_certificate);
  }
}

TEST(TlsClient, RefusesWrongNamesUntrustedServersAndOldVersions) {
  // Each handshake listens on a new port, so the expected prefix is built from that outcome's own
  // port.
  const auto prefix = [](const Outcome& outcome, const std::string& name) {
    return fmt::format("ConnectionFailed(TLS failure when connecting to 127.0.0.1:{} (as server_domain={}): ",
                       outcome.port, name);
  };
  Outcome outcome = handshake(trusting_test_ca(), "other.test");
  EXPECT_EQ(error_text(outcome),
            prefix(outcome, "other.test") + "InvalidCertificate(\"hostname mismatch\"))");

  // A wildcard covers one label only.
  outcome = handshake(trusting_test_ca(), "a.b.wild.test");
  EXPECT_EQ(error_text(outcome),
            prefix(outcome, "a.b.wild.test") + "InvalidCertificate(\"hostname mismatch\"))");

  // A configuration made without the test CA cannot build a chain to the server certificate.
  outcome = handshake(TlsClientConfig::create(), "data.test");
  EXPECT_EQ(error_text(outcome),
            prefix(outcome, "data.test") + "InvalidCertificate(\"unable to get local issuer certificate\"))");

  // Against a server capped at TLS 1.1, only the HandshakeFailed kind is checked, not its message.
  outcome = handshake(trusting_test_ca(), "data.test", TLS1_1_VERSION);
  EXPECT_THAT(error_text(outcome),
              ::testing::StartsWith(prefix(outcome, "data.test") + "HandshakeFailed(\""));

  // The name is refused before any TLS exchange, so this message has no address prefix.
  outcome = handshake(trusting_test_ca(), "bad name");
  EXPECT_EQ(error_text(outcome), "ConnectionFailed(Invalid DNS name for TLS: bad name)");
}

// The table pins these rules: a trailing dot and underscores are accepted; labels may be at most
// 63 characters; a label may not start or end with a hyphen or be empty; IPv4 and IPv6 literals
// are refused.
TEST(TlsClient, AcceptsOnlyDnsNames) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"data.test", true},
      {"a-b.c_d.example.", true},
      {"xn--bcher-kva.example", true},
      {"localhost", true},
      {"", false},
      {".", false},
      {"bad name", false},
      {"-a.test", false},
      {"a-.test", false},
      {"a..test", false},
      {"127.0.0.1", false},
      {"::1", false},
      {std::string(64, 'a') + ".test", false},
      {std::string(63, 'a') + ".test", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_dns_name(c.name), c.valid) << c.name;
}

// Reads OpenSSL's default client suite IDs in order, then requires the provider to have the same
// count, with 0x1301 moved to the front. Example: defaults [A, 0x1301, B] must give [0x1301, A,
// B].
TEST(TlsClient, DefaultProviderPutsAes128GcmFirstAndKeepsTheRestInOrder) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  std::vector<std::uint16_t> defaults;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    defaults.push_back(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers, i)));
  }
  SSL_CTX_free(context);

  const CryptoProvider provider = generate_default_provider();
  ASSERT_EQ(provider.cipher_suites.size(), defaults.size());
  EXPECT_EQ(provider.cipher_suites.front().id, 0x1301);
  EXPECT_EQ(provider.cipher_suites.front().name, "TLS_AES_128_GCM_SHA256");
  EXPECT_TRUE(provider.cipher_suites.front().tls13);
  std::vector<std::uint16_t> rest;
  for (std::size_t i = 1; i < provider.cipher_suites.size(); ++i)
    rest.push_back(provider.cipher_suites[i].id);
  // Removing 0x1301 from the OpenSSL list leaves exactly the order the remaining provider suites
  // must follow.
  std::erase(defaults, 0x1301);
  EXPECT_EQ(rest, defaults);
}

// A scratch directory and SSLKEYLOGFILE pointing into it, both gone at the end of the test. The umask is
// the usual 022, which would leave a file created 0644 readable by all: a private file's mode must come from
// the code that creates it.
class KeyLog : public ::testing::Test {
 protected:
  // The umask is forced to 022 so the 0600 check below measures the creating code and not the
  // environment. mkdtemp rewrites the Xs in place, so `pattern` ends up holding the new
  // directory's path.
  void SetUp() override {
    previous_umask_ = umask(022);
    char pattern[] = "/tmp/ostrel-keylog-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    // Unsetting here keeps configurations made by later tests from logging into a removed
    // directory.
    unsetenv("SSLKEYLOGFILE");
    std::filesystem::remove_all(directory_);
    umask(previous_umask_);
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path directory_;
  mode_t previous_umask_ = 0;
};

// Sequence: no variable means no file; with the variable, a private file holds TLS 1.3 secrets; a
// second connection appends; a configuration made after unsetting adds nothing.
TEST_F(KeyLog, AppendsSecretsToAPrivateFileOnlyWhenTheVariableIsSet) {
  const auto path = directory_ / "keys.log";
  ASSERT_TRUE(handshake(trusting_test_ca(), "data.test").result);
  EXPECT_FALSE(std::filesystem::exists(path));

  setenv("SSLKEYLOGFILE", path.c_str(), 1);
  // Made after setenv, so this configuration is the one expected to log; the handshake at the top
  // used a configuration made before the variable existed.
  const auto logging_config = trusting_test_ca();
  ASSERT_TRUE(handshake(logging_config, "data.test").result);
  const std::string first = read(path);
  EXPECT_THAT(first, ::testing::HasSubstr("CLIENT_HANDSHAKE_TRAFFIC_SECRET "));
  EXPECT_THAT(first, ::testing::HasSubstr("CLIENT_TRAFFIC_SECRET_0 "));
  EXPECT_EQ(first.back(), '\n');
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // Only the permission bits are compared, and they must be 0600 even though the umask would allow
  // 0644.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second connection appends; a configuration made without the variable writes nothing.
  ASSERT_TRUE(handshake(logging_config, "data.test").result);
  const std::string second = read(path);
  // The first contents must remain as a prefix, and the file must grow.
  EXPECT_EQ(second.substr(0, first.size()), first);
  EXPECT_GT(second.size(), first.size());
  unsetenv("SSLKEYLOGFILE");
  ASSERT_TRUE(handshake(trusting_test_ca(), "data.test").result);
  EXPECT_EQ(read(path), second);
}

// The link's target must stay unchanged, and the handshake must still succeed. Exactly one warning
// is expected, naming the link path.
TEST_F(KeyLog, NeverFollowsASymbolicLink) {
  const auto target = directory_ / "elsewhere";
  const auto link = directory_ / "keys.log";
  { std::ofstream(target) << "precious\n"; }
  std::filesystem::create_symlink(target, link);
  setenv("SSLKEYLOGFILE", link.c_str(), 1);
  log::LogCapture capture("warn");
  const auto config = trusting_test_ca();
  ASSERT_TRUE(handshake(config, "data.test").result);
  EXPECT_EQ(read(target), "precious\n");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_THAT(capture.lines()[0].message,
              ::testing::StartsWith("Unable to open SSLKEYLOGFILE " + link.string()));
}

}  // namespace
}  // namespace sollan_common::network
