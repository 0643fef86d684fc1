/*
 * Runs TLS sessions over a polled TCP socket, with mbedtls doing the protocol and two callbacks
 * moving the raw bytes. TLSClient_Connect prepares the random source and CA chain once, resolves
 * the host, opens a socket and builds a new session, leaving m_State at Ready. Reads and writes
 * first drive Handshake and pass data only once it has finished. A failed connect or handshake
 * records its code in m_LastError, which later reads and writes return until a new connect
 * succeeds. Parsed CA chains sit in g_Chains, and clients point to them without owning them.
 */
#include "net/tlsclient.hpp"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/version.h>
#if MBEDTLS_VERSION_NUMBER >= 0x03000000 && defined(MBEDTLS_PSA_CRYPTO_C)
#include <psa/crypto.h>
#endif
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/clock.hpp"
#include "foundation/log.hpp"
#include "net/dnsclient.hpp"
#include "runtime/args.hpp"

namespace {

// Kept to the end of the process; freed with it, so a chain never shows up as a leak.
struct SharedChain {
  std::string m_Path;
  mbedtls_x509_crt m_Chain;
  SharedChain() { mbedtls_x509_crt_init(&m_Chain); }
  ~SharedChain() { mbedtls_x509_crt_free(&m_Chain); }
  SharedChain(const SharedChain&) = delete;
  SharedChain& operator=(const SharedChain&) = delete;
};
// Clients hold raw pointers to the chains inside; the unique_ptr keeps each chain at its address
// when the vector grows.
std::vector<std::unique_ptr<SharedChain>> g_Chains;

constexpr char kPersonalisation[] = "KivoTLS";

int Fail(TLSClient* c, int rc) {
  c->m_State = TLSClient_Failed;
  c->m_LastError = rc;
  return 3;
}

// Frees the session before the configuration it points to, then initialises both again so that the
// next connect can set them up in the same client. Without a set-up session it does nothing.
void FreeSsl(TLSClient* c) {
  if (!c->m_SslSetUp) return;
  mbedtls_ssl_free(&c->m_Ssl);
  mbedtls_ssl_config_free(&c->m_Config);
  mbedtls_ssl_init(&c->m_Ssl);
  mbedtls_ssl_config_init(&c->m_Config);
  c->m_SslSetUp = 0;
  c->m_Handshaken = 0;
}

void SetMinimumTls12(mbedtls_ssl_config* conf) {
#if MBEDTLS_VERSION_NUMBER >= 0x03020000
  mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
  mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
}

bool WantMore(int rc) { return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE; }

void LogFailure(TLSClient* c, const char* what, int rc) {
  char text[160];
  mbedtls_strerror(rc, text, sizeof(text));
  wrintf("TLSClient: %s failed: %d (%s)\n", what, rc, text);
  if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
    char info[256];
    // The refusal reasons are kept in the session, so they must be read before FreeSsl.
    mbedtls_x509_crt_verify_info(info, sizeof(info), "", mbedtls_ssl_get_verify_result(&c->m_Ssl));
    wrintf("TLSClient: certificate of %s refused: %s", c->m_Host.m_Str, info);
  }
#if MBEDTLS_VERSION_NUMBER < 0x03000000 || !defined(MBEDTLS_SSL_PROTO_TLS1_3)
  if (rc == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE)
    wrintf("TLSClient: %s:%u ended the handshake with an alert; this build offers TLS 1.2 only, a server that "
           "requires TLS 1.3 is not supported\n",
           c->m_Host.m_Str, static_cast<unsigned>(c->m_Port));
#endif
}

// Runs the handshake on as far as the socket allows. 0 done; 1 not yet; negative failed.
int Handshake(TLSClient* c) {
  if (c->m_Handshaken) return 0;
  int rc = mbedtls_ssl_handshake(&c->m_Ssl);
  if (rc == 0) {
    c->m_Handshaken = 1;
    return 0;
  }
  if (WantMore(rc)) {
    // Time counts from the end of TLSClient_Connect, so it includes a TCP connection still being
    // made. With a start of 5000 and a time-out of 10000, a call at 14999 still returns 1 and one
    // at 15000 fails. The limit is only looked at when the owner polls.
    if (SystemMonotonicMS(nullptr) - c->m_HandshakeStart < c->m_Timeout) return 1;
    wrintf("TLSClient: handshake with %s:%u timed out after %u ms\n", c->m_Host.m_Str,
           static_cast<unsigned>(c->m_Port), static_cast<unsigned>(c->m_Timeout));
    rc = MBEDTLS_ERR_SSL_TIMEOUT;
  } else {
    LogFailure(c, "handshake", rc);
  }
  // Leaving Ready makes later reads and writes return this code, and lets TLSClient_Connect build
  // a new connection.
  c->m_State = TLSClient_Failed;
  c->m_LastError = rc;
  return rc;
}

}  // namespace

mbedtls_x509_crt* TLSClient_SharedCAChain(const char* path, int* rc) {
  *rc = 0;
  // Paths are compared as plain text, so two spellings of one file are parsed and kept separately.
  for (auto& s : g_Chains)
    if (s->m_Path == path) return &s->m_Chain;
  auto s = std::make_unique<SharedChain>();
  s->m_Path = path;
  // A positive result counts certificates of the bundle that did not parse; at least one
  // did, and those are usable.
  int r = mbedtls_x509_crt_parse_file(&s->m_Chain, path);
  // A failed parse is not stored, so the next call tries the file again.
  if (r < 0) {
    *rc = r;
    return nullptr;
  }
  g_Chains.push_back(std::move(s));
  return &g_Chains.back()->m_Chain;
}

void TLSClient_FreeSharedCAChains() {
  g_Chains.clear();
}

int TLSClient_InitializePtr(const char* host, uint16_t port, TLSClient** out) {
  if (out) *out = nullptr;
  auto* c = static_cast<TLSClient*>(calloc(1, sizeof(TLSClient)));
  if (!c) return -1;
  if (wString_Initialize(&c->m_Host, 8) != 0 || wString_Set(&c->m_Host, host ? host : "") != 0 ||
      wString_Initialize(&c->m_CABundle, 64) != 0 ||
      wString_Set(&c->m_CABundle, TLSClient_ConfiguredCABundle()) != 0) {
    wString_Dispose(&c->m_Host);
    wString_Dispose(&c->m_CABundle);
    free(c);
    return -2;
  }
  c->m_Port = port;
  c->m_Timeout = TLSClient_DefaultTimeoutMs;
  mbedtls_ssl_init(&c->m_Ssl);
  mbedtls_ssl_config_init(&c->m_Config);
  mbedtls_entropy_init(&c->m_Entropy);
  mbedtls_ctr_drbg_init(&c->m_Drbg);
  *out = c;
  return 0;
}

int TLSClient_SetCABundle(TLSClient* c, const char* path) {
  if (!c) return -1;
  // TLSClient_Connect looks up the chain only while m_CAChain is null, so a new path has to be set
  // before the connect that loads it. With no path set, that connect fails.
  wString_Clear(&c->m_CABundle);
  return path ? wString_Set(&c->m_CABundle, path) : 0;
}

void TLSClient_Interface_DisposePtr(void* context) {
  auto* c = static_cast<TLSClient*>(context);
  if (!c) return;
  FreeSsl(c);
  mbedtls_ssl_free(&c->m_Ssl);
  mbedtls_ssl_config_free(&c->m_Config);
  mbedtls_ctr_drbg_free(&c->m_Drbg);
  mbedtls_entropy_free(&c->m_Entropy);
  Socket_DisposePtr(c->m_Socket);
  wString_Dispose(&c->m_Host);
  wString_Dispose(&c->m_CABundle);
  free(c);
}

int TLSClient_Connect(TLSClient* c) {
  if (!c) return 3;
  if (c->m_State == TLSClient_Ready) return 0;

  // 1. Random source and trust anchors, once.
  if (!c->m_Seeded) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000 && defined(MBEDTLS_PSA_CRYPTO_C)
    psa_crypto_init();
#endif
    // The seed belongs to the client and not to a connection, so m_Seeded spares reconnects this
    // step. The length leaves out the terminating zero: 7 bytes.
    int rc = mbedtls_ctr_drbg_seed(&c->m_Drbg, mbedtls_entropy_func, &c->m_Entropy,
                                   reinterpret_cast<const unsigned char*>(kPersonalisation),
                                   sizeof(kPersonalisation) - 1);
    if (rc != 0) {
      wrintf("TLSClient: mbedtls_ctr_drbg_seed failed: %d\n", rc);
      return Fail(c, rc);
    }
    c->m_Seeded = 1;
  }
  if (!c->m_CAChain) {
    if (c->m_CABundle.m_Length == 0) {
      wrintf("TLSClient: CA bundle path not set.\n");
      return Fail(c, MBEDTLS_ERR_X509_FILE_IO_ERROR);
    }
    int rc = 0;
    c->m_CAChain = TLSClient_SharedCAChain(c->m_CABundle.m_Str, &rc);
    if (!c->m_CAChain) {
      wrintf("TLSClient: mbedtls_x509_crt_parse_file failed: %d\n", rc);
      return Fail(c, rc);
    }
  }

  // 2. Address.
  uint32_t address = 0;
  int rc = Kivo_DNSClient_Resolve(c->m_Host.m_Str, &address);
  if (rc == Kivo_DNSClient_InProgress) {
    // The owner calls again; seeding and chain are already in place, so the next pass comes
    // straight back to the resolver.
    c->m_State = TLSClient_Connecting;
    return 2;
  }
  if (rc != Kivo_DNSClient_Done && rc != Kivo_DNSClient_Stale) {
    wrintf("TLSClient: DNS resolve failed: %i\n", rc);
    return Fail(c, MBEDTLS_ERR_NET_UNKNOWN_HOST);
  }

  // 3. A fresh connection.
  FreeSsl(c);
  Socket_DisposePtr(c->m_Socket);
  c->m_Socket = nullptr;
  rc = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, address, c->m_Port, -1, &c->m_Socket);
  if (rc != 0) {
    wrintf("TLSClient: Socket_InitializePtr failed: %d\n", rc);
    return Fail(c, MBEDTLS_ERR_NET_SOCKET_FAILED);
  }
  // A connect that already failed (refused at once) is a failure, not something to wait
  // for: waiting would only start the same connection again on every pass.
  const int pending = Socket_PendingError(c->m_Socket);
  if (pending != 0 || c->m_Socket->m_State == Socket_Failed) {
    wrintf("TLSClient: connect to %s:%u failed: %d\n", c->m_Host.m_Str, static_cast<unsigned>(c->m_Port),
           pending != 0 ? pending : c->m_Socket->m_LastError);
    return Fail(c, MBEDTLS_ERR_NET_CONNECT_FAILED);
  }

  // 4. Configuration.
  c->m_SslSetUp = 1;
  // m_SslSetUp is already 1 here, so a failure in any step below still gets its half-built
  // contexts released by the next FreeSsl.
  rc = mbedtls_ssl_config_defaults(&c->m_Config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                   MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) {
    wrintf("TLSClient: mbedtls_ssl_config_defaults failed: %d\n", rc);
    return Fail(c, rc);
  }
  // A server whose certificate does not verify makes the handshake itself fail, before any
  // application data is passed.
  mbedtls_ssl_conf_authmode(&c->m_Config, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&c->m_Config, c->m_CAChain, nullptr);
  mbedtls_ssl_conf_rng(&c->m_Config, mbedtls_ctr_drbg_random, &c->m_Drbg);
  SetMinimumTls12(&c->m_Config);
  rc = mbedtls_ssl_setup(&c->m_Ssl, &c->m_Config);
  if (rc != 0) {
    wrintf("TLSClient: mbedtls_ssl_setup failed: %d\n", rc);
    return Fail(c, rc);
  }
  // The name is sent to the server and checked against its certificate. 255 characters still pass,
  // 256 are refused here.
  rc = c->m_Host.m_Length > 255 ? MBEDTLS_ERR_SSL_BAD_INPUT_DATA : mbedtls_ssl_set_hostname(&c->m_Ssl, c->m_Host.m_Str);
  if (rc != 0) {
    wrintf("TLSClient: mbedtls_ssl_set_hostname failed: %d\n", rc);
    return Fail(c, rc);
  }
  mbedtls_ssl_set_bio(&c->m_Ssl, c, tlsclient_bio_send, tlsclient_bio_recv, nullptr);

  // 5. Ready; the handshake runs in the first reads and writes.
  c->m_HandshakeStart = SystemMonotonicMS(nullptr);
  c->m_LastError = 0;
  c->m_State = TLSClient_Ready;
  return 0;
}

const char* TLSClient_ConfiguredCABundle() { return Args_GetString("ca_bundle", TLSClient_DefaultCABundle); }

int TLSClient_Handshake(TLSClient* c) {
  // Outside Ready the result is an error code: the recorded failure, or bad input for a client
  // that has none.
  if (!c || c->m_State != TLSClient_Ready) return c && c->m_LastError ? c->m_LastError : MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  return Handshake(c);
}

int TLSClient_Read(TLSClient* c, uint8_t* buffer, int size) {
  if (!c || c->m_State != TLSClient_Ready) return c && c->m_LastError ? c->m_LastError : MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  int rc = Handshake(c);
  if (rc == 1) return 0;
  if (rc < 0) return rc;
  // Tested after the handshake, so a call with size 0 can still drive it forward.
  if (size <= 0) return 0;
  rc = mbedtls_ssl_read(&c->m_Ssl, buffer, static_cast<size_t>(size));
  if (rc > 0) return rc;
  if (WantMore(rc)) return 0;
#ifdef MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET
  if (rc == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) return 0;  // TLS 1.3: no application data yet
#endif
  // Zero would read as nothing waiting, so the end of the stream becomes an error code.
  if (rc == 0) rc = MBEDTLS_ERR_SSL_CONN_EOF;  // the stream ended without close-notify
  // m_State stays Ready, unlike after a failed handshake, so TLSClient_Connect would return 0 at
  // once; TLSClient_Disconnect has to come first for a new connection.
  c->m_LastError = rc;
  return rc;
}

int TLSClient_Write(TLSClient* c, const uint8_t* data, int length) {
  if (!c || c->m_State != TLSClient_Ready) return c && c->m_LastError ? c->m_LastError : MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  int rc = Handshake(c);
  if (rc == 1) return 0;
  if (rc < 0) return rc;
  if (length <= 0) return 0;
  // It may take only part of the data, and the return value says how much. After a 0 for want-read
  // or want-write, mbedtls expects the same data and length again.
  rc = mbedtls_ssl_write(&c->m_Ssl, data, static_cast<size_t>(length));
  if (rc >= 0) return rc;
  if (WantMore(rc)) return 0;
  c->m_LastError = rc;
  return rc;
}

int TLSClient_Disconnect(TLSClient* c) {
  if (!c) return 1;
  // Tried once and its result ignored, so closing does not wait for the peer. It needs both the
  // session and the socket, hence its place before the two are freed.
  if (c->m_SslSetUp && c->m_Handshaken) mbedtls_ssl_close_notify(&c->m_Ssl);
  FreeSsl(c);
  Socket_DisposePtr(c->m_Socket);
  c->m_Socket = nullptr;
  c->m_State = TLSClient_Disconnected;
  return 1;
}

int tlsclient_bio_send(void* context, const unsigned char* data, size_t length) {
  auto* c = static_cast<TLSClient*>(context);
  if (!c->m_Socket || c->m_Socket->m_Fd < 0) return MBEDTLS_ERR_SSL_WANT_WRITE;
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error in place of a
  // process-ending signal.
  ssize_t n = send(c->m_Socket->m_Fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) return static_cast<int>(n);
  if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOTCONN)
    return MBEDTLS_ERR_SSL_WANT_WRITE;
  c->m_Socket->m_LastError = errno;
  c->m_Socket->m_State = Socket_Failed;
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

int tlsclient_bio_recv(void* context, unsigned char* buffer, size_t size) {
  auto* c = static_cast<TLSClient*>(context);
  if (!c->m_Socket || c->m_Socket->m_Fd < 0) return MBEDTLS_ERR_SSL_WANT_READ;
  ssize_t n = recv(c->m_Socket->m_Fd, buffer, size, MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);  // 0: end of stream, which mbedtls reports itself
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOTCONN)
    return MBEDTLS_ERR_SSL_WANT_READ;
  c->m_Socket->m_LastError = errno;
  c->m_Socket->m_State = Socket_Failed;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}
