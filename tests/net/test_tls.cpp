// The TLS client against openssl s_server on loopback, with a CA and server certificate
// made by openssl at test time: data both ways; a certificate from another CA, a wrong
// host name, servers that speak only TLS 1.0, 1.1 or 1.3; no CA bundle; a refused port.
#include <gtest/gtest.h>
#include <mbedtls/version.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "net/dnsclient.hpp"
#include "net/tlsclient.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/dide_lines.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/net_servers.hpp"
#include "tests/support/tempdir.hpp"

namespace {

// Creates throwaway certificates once for the suite and runs the TLS client against servers that
// fit them, do not fit them or stay silent. This directory holds the files, and Pki turns a file
// name into a path inside it. StartServer and NewClient set up the two ends; Connect opens the
// link, while the handshake and its certificate check take place in the Write and Read calls of
// Exchange. That is why a refused certificate or protocol shows as a negative result of Exchange
// after Connect has returned 0. Each client is disposed before the shared CA chains are freed.
TestTempDir* g_Pki = nullptr;

// Usable only between SetUpTestSuite and TearDownTestSuite, since g_Pki is null outside them.
std::string Pki(const std::string& name) { return g_Pki->Path() + "/" + name; }

class TlsClientTest : public ::testing::Test {
 protected:
  // Runs once for all the tests, because generating three RSA keys takes time.
  static void SetUpTestSuite() {
    g_Pki = new TestTempDir;
    ASSERT_TRUE(g_Pki->Create("/tmp/kivo-tls-pki-"));
    const std::string d = g_Pki->Path();
    std::string out;
    // The commands are joined by &&, so the first failure ends the script and its output is shown.
    // srv.pem is signed by ca.pem and carries the single name localhost; other.pem is a CA that
    // signed nothing here.
    const std::string script =
        "cd " + d + " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Kivo Test CA' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj '/CN=Other CA' && "
        "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj '/CN=localhost' && "
        "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "-extfile ext.cnf";
    ASSERT_EQ(net_test::Run(script, &out), 0) << out;
  }
  static void TearDownTestSuite() {
    delete g_Pki;
    g_Pki = nullptr;
  }
  void SetUp() override { StateMachineWorker_Reset(); }
  void TearDown() override {
    TLSClient_Interface_DisposePtr(m_Client);
    m_Client = nullptr;
    m_Server.Stop();
    // Clients share the parsed chains, so these are freed only after the client that may use them
    // is gone.
    TLSClient_FreeSharedCAChains();
    StateMachineWorker_Reset();
  }

  // s_server with extra protocol options, echoing each line reversed.
  uint16_t StartServer(const std::vector<std::string>& options) {
    const uint16_t port = net_test::FreePort(SOCK_STREAM);
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", Pki("srv.pem"), "-key", Pki("srv.key"), "-rev"};
    argv.insert(argv.end(), options.begin(), options.end());
    // The port in the log's name keeps the logs of several servers apart. A return of 0 means
    // failure, which callers check before connecting.
    if (!m_Server.Start(argv, Pki("s_server-" + std::to_string(port) + ".log")) || !net_test::WaitTcpPort(port, 5000))
      return 0;
    return port;
  }
  // Overwrites m_Client without releasing it, so a test that needs several clients must dispose
  // the previous one first.
  void NewClient(const char* host, uint16_t port, const char* ca) {
    ASSERT_EQ(TLSClient_InitializePtr(host, port, &m_Client), 0);
    ASSERT_EQ(TLSClient_SetCABundle(m_Client, ca), 0);
  }
  // Writes `text` and reads until `want` arrived; the last result (negative on failure).
  int Exchange(const std::string& text, const std::string& want, std::string* got) {
    size_t sent = 0;
    int rc = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < end) {
      if (m_Client->m_Socket && m_Client->m_Socket->m_Fd >= 0) {
        pollfd pfd{m_Client->m_Socket->m_Fd, POLLIN, 0};
        // The wait ends after 20 ms even if nothing arrives, so a step in which the client has to
        // send first is not held up.
        poll(&pfd, 1, 20);
      }
      if (sent < text.size()) {
        // The call may take only part of the text, or none of it; `sent` moves on by what was
        // taken and the rest is offered in the next round.
        rc = TLSClient_Write(m_Client, reinterpret_cast<const uint8_t*>(text.data()) + sent,
                             static_cast<int>(text.size() - sent));
        if (rc < 0) return rc;
        sent += static_cast<size_t>(rc);
      }
      uint8_t buf[256];
      rc = TLSClient_Read(m_Client, buf, sizeof(buf));
      if (rc < 0) return rc;
      // The answer can come in pieces, so the search runs over everything collected so far.
      got->append(reinterpret_cast<char*>(buf), static_cast<size_t>(rc));
      if (got->find(want) != std::string::npos) return 0;
    }
    return 1;  // neither done nor failed: a hang
  }

  net_test::ServerProcess m_Server;
  TLSClient* m_Client = nullptr;
};

TEST_F(TlsClientTest, DataBothWaysWithTls12AndTheHostNameChecked) {
  const uint16_t port = StartServer({"-tls1_2"});
  ASSERT_NE(port, 0);
  NewClient("localhost", port, Pki("ca.pem").c_str());
  ASSERT_EQ(TLSClient_Connect(m_Client), 0);
  EXPECT_EQ(m_Client->m_State, TLSClient_Ready);
  EXPECT_EQ(TLSClient_Connect(m_Client), 0);
  std::string got;
  // The server reverses each line, so "hello tls" comes back as "slt olleh".
  EXPECT_EQ(Exchange("hello tls\n", "slt olleh", &got), 0) << got;
  EXPECT_EQ(m_Client->m_Handshaken, 1);
  EXPECT_STREQ(mbedtls_ssl_get_version(&m_Client->m_Ssl), "TLSv1.2");

  // A second client shares the parsed bundle.
  TLSClient* second = nullptr;
  ASSERT_EQ(TLSClient_InitializePtr("localhost", port, &second), 0);
  TLSClient_SetCABundle(second, Pki("ca.pem").c_str());
  EXPECT_EQ(TLSClient_Connect(second), 0);
  // Equal pointers show that the bundle was not parsed again for the second client.
  EXPECT_EQ(second->m_CAChain, m_Client->m_CAChain);
  TLSClient_Interface_DisposePtr(second);

  EXPECT_EQ(TLSClient_Disconnect(m_Client), 1);
  EXPECT_EQ(m_Client->m_State, TLSClient_Disconnected);
  uint8_t buf[8];
  // After a disconnect a read is an error, not the 0 that stands for no data yet.
  EXPECT_LT(TLSClient_Read(m_Client, buf, sizeof(buf)), 0);
}

TEST_F(TlsClientTest, CertificateFromAnotherCaOrForAnotherNameIsRefused) {
  const uint16_t port = StartServer({"-tls1_2"});
  ASSERT_NE(port, 0);
  // Each case breaks one condition: in the first the name fits but other.pem did not sign the
  // certificate, in the second the CA fits but the certificate names only localhost. Both must
  // give the same verification error.
  struct {
    const char* m_Host;
    std::string m_Ca;
  } cases[] = {{"localhost", Pki("other.pem")}, {"127.0.0.1", Pki("ca.pem")}};
  for (const auto& c : cases) {
    NewClient(c.m_Host, port, c.m_Ca.c_str());
    ASSERT_EQ(TLSClient_Connect(m_Client), 0) << c.m_Host;
    std::string got;
    EXPECT_EQ(Exchange("secret\n", "terces", &got), MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) << c.m_Host;
    // Nothing from the server may reach the caller before its certificate has been accepted.
    EXPECT_EQ(got, "") << c.m_Host;
    EXPECT_EQ(m_Client->m_State, TLSClient_Failed) << c.m_Host;
    TLSClient_Interface_DisposePtr(m_Client);
    // Cleared so that TearDown does not dispose the same client again.
    m_Client = nullptr;
  }
}

TEST_F(TlsClientTest, ServersBelowTls12AreRefused) {
  for (const char* version : {"-tls1", "-tls1_1"}) {
    // The server really speaks the old version (SECLEVEL 0 lets OpenSSL 3 offer it).
    const uint16_t port = StartServer({version, "-cipher", "DEFAULT:@SECLEVEL=0"});
    ASSERT_NE(port, 0) << version;
    std::string out;
    // A control run with openssl's own client: it proves that the server completes a handshake in
    // this version, so the refusal below comes from the client under test and not from a server
    // that does not work.
    net_test::Run(std::string("echo | timeout 5 openssl s_client -connect 127.0.0.1:") + std::to_string(port) + " " +
                      version + " -cipher DEFAULT:@SECLEVEL=0",
                  &out);
    ASSERT_NE(out.find("Cipher is ECDHE"), std::string::npos) << version << " server does not work\n" << out;
    NewClient("localhost", port, Pki("ca.pem").c_str());
    ASSERT_EQ(TLSClient_Connect(m_Client), 0);
    std::string got;
    int rc = Exchange("old\n", "dlo", &got);
    EXPECT_LT(rc, 0) << version;
    EXPECT_EQ(got, "") << version;
    TLSClient_Interface_DisposePtr(m_Client);
    m_Client = nullptr;
    // The next round starts another server through the same m_Server.
    m_Server.Stop();
  }
}

TEST_F(TlsClientTest, Tls13OnlyServerFailsCleanly) {
  const uint16_t port = StartServer({"-tls1_3"});
  ASSERT_NE(port, 0);
  NewClient("localhost", port, Pki("ca.pem").c_str());
  ASSERT_EQ(TLSClient_Connect(m_Client), 0);
  // The capture surrounds Exchange because the handshake, and with it the logged error, happens
  // there and not in Connect.
  LogCapture_Start();
  std::string got;
  int rc = Exchange("new\n", "wen", &got);
  std::string out = LogCapture_Stop();
#if MBEDTLS_VERSION_NUMBER < 0x03000000
  // This mbedtls has no TLS 1.3: a clear error, not a hang.
  EXPECT_LT(rc, 0);
  EXPECT_EQ(m_Client->m_State, TLSClient_Failed);
  EXPECT_NE(out.find("TLSClient: handshake failed"), std::string::npos) << out;
  EXPECT_NE(out.find("TLS 1.2 only"), std::string::npos) << out;
#else
  // Rules out only the 1 that Exchange returns when its 8 s pass without an end.
  EXPECT_TRUE(rc == 0 || rc < 0) << rc;  // 3.x may speak 1.3; it must not hang either way
#endif
}

TEST_F(TlsClientTest, SilentServerEndsTheHandshakeAtTheTimeOut) {
  // A listener of the test that accepts and never says a word.
  dide_test::TcpListener listener;
  ASSERT_TRUE(listener.Open());
  NewClient("localhost", listener.m_Port, Pki("ca.pem").c_str());
  // The usual 10 s would also outlast the 8 s of Exchange, which would then report a hang instead
  // of the client's own time-out error.
  m_Client->m_Timeout = 200;  // instead of 10 s, to keep the test short
  ASSERT_EQ(TLSClient_Connect(m_Client), 0);
  // The accepted socket stays open until the end of the test: closing it earlier would end the
  // handshake as a lost connection and not as silence.
  int peer = listener.Accept(2000);
  ASSERT_GE(peer, 0);
  std::string got;
  EXPECT_EQ(Exchange("hello\n", "olleh", &got), MBEDTLS_ERR_SSL_TIMEOUT);
  EXPECT_EQ(m_Client->m_State, TLSClient_Failed);
  close(peer);
}

TEST_F(TlsClientTest, MissingBundleOrRefusedPortFailsAtOnce) {
  NewClient("localhost", 443, nullptr);
  LogCapture_Start();
  // The result 3 covers all four failures of this test: no bundle path, a file without a
  // certificate, a refused port and a name that cannot be resolved. No server is started, as none
  // of them gets as far as a handshake.
  EXPECT_EQ(TLSClient_Connect(m_Client), 3);
  std::string out = LogCapture_Stop();
  EXPECT_EQ(m_Client->m_State, TLSClient_Failed);
  EXPECT_NE(out.find("TLSClient: CA bundle path not set."), std::string::npos);
  TLSClient_Interface_DisposePtr(m_Client);

  // The file exists and can be read, so it is its content that makes the bundle fail.
  NewClient("localhost", 443, Pki("srv.key").c_str());  // not a certificate
  EXPECT_EQ(TLSClient_Connect(m_Client), 3);
  TLSClient_Interface_DisposePtr(m_Client);

  NewClient("localhost", net_test::FreePort(SOCK_STREAM), Pki("ca.pem").c_str());
  // Here the refused port is reported by Connect itself and does not wait for a later read or
  // write.
  EXPECT_EQ(TLSClient_Connect(m_Client), 3);
  EXPECT_EQ(m_Client->m_State, TLSClient_Failed);
  TLSClient_Interface_DisposePtr(m_Client);

  // This last client is left for TearDown to dispose.
  NewClient("unknown.test", 443, Pki("ca.pem").c_str());  // no resolver
  EXPECT_EQ(TLSClient_Connect(m_Client), 3);
}

}  // namespace
