#include "net/httpconn.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
#include <psa/crypto.h>
#endif

#include "foundation/log.hpp"

const HTTPConnection_Functions g_HTTPConnection_Functions = {
    HTTPConnection_Connect, HTTPConnection_Read, HTTPConnection_Write, HTTPConnection_Disconnect,
    [](void* c) { HTTPConnection_DisposePtr(static_cast<HTTPConnection*>(c)); },
};

struct HTTPConnection_Tls {
  mbedtls_ssl_context m_Ssl;
  mbedtls_ssl_config m_Conf;
  int m_Setup;
};

namespace {

// One random generator and one parsed CA bundle for the whole process: parsing the
// system bundle costs tens of milliseconds, far more than a handshake on loopback.
struct TlsShared {
  mbedtls_entropy_context m_Entropy;
  mbedtls_ctr_drbg_context m_Drbg;
  mbedtls_x509_crt m_Ca;
  std::string m_CaPath;
  bool m_DrbgReady = false;
  bool m_CaReady = false;
};

TlsShared& Shared() {
  static TlsShared* shared = [] {
    auto* s = new TlsShared();
    mbedtls_entropy_init(&s->m_Entropy);
    mbedtls_ctr_drbg_init(&s->m_Drbg);
    mbedtls_x509_crt_init(&s->m_Ca);
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    psa_crypto_init();  // TLS 1.3 and the PSA-backed ciphers need it before any handshake
#endif
    static const char kPers[] = "KivoCore-HTTP";
    s->m_DrbgReady = mbedtls_ctr_drbg_seed(&s->m_Drbg, mbedtls_entropy_func, &s->m_Entropy,
                                           reinterpret_cast<const unsigned char*>(kPers), sizeof kPers - 1) == 0;
    return s;
  }();
  return *shared;
}

mbedtls_x509_crt* CaChain(const char* path) {
  TlsShared& s = Shared();
  if (s.m_CaReady && s.m_CaPath == path) return &s.m_Ca;
  mbedtls_x509_crt_free(&s.m_Ca);
  mbedtls_x509_crt_init(&s.m_Ca);
  s.m_CaReady = false;
  s.m_CaPath = path;
  // A positive result counts certificates that did not parse; the others are usable.
  int rc = mbedtls_x509_crt_parse_file(&s.m_Ca, path);
  if (rc < 0 || s.m_Ca.raw.len == 0) {
    wrintf("HTTPConnection: cannot use CA bundle %s (-0x%04x)\r\n", path, static_cast<unsigned>(-rc));
    return nullptr;
  }
  s.m_CaReady = true;
  return &s.m_Ca;
}

int BioSend(void* ctx, const unsigned char* buf, size_t len) {
  int fd = *static_cast<int*>(ctx);
  ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

int BioRecv(void* ctx, unsigned char* buf, size_t len) {
  int fd = *static_cast<int*>(ctx);
  ssize_t n = recv(fd, buf, len, 0);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
  if (errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

void CloseSocket(HTTPConnection* c) {
  if (c->m_Tls && c->m_Tls->m_Setup) {
    mbedtls_ssl_free(&c->m_Tls->m_Ssl);
    mbedtls_ssl_config_free(&c->m_Tls->m_Conf);
    c->m_Tls->m_Setup = 0;
  }
  if (c->m_Socket >= 0) close(c->m_Socket);
  c->m_Socket = -1;
  c->m_State = HTTPConnection_Closed;
}

int Fail(HTTPConnection* c, int error) {
  c->m_LastError = error;
  CloseSocket(c);
  return HTTPConnection_Failed;
}

int SetupTls(HTTPConnection* c) {
  HTTPConnection_Tls* t = c->m_Tls;
  TlsShared& s = Shared();
  mbedtls_x509_crt* ca = CaChain(c->m_CaBundle);
  if (!ca || !s.m_DrbgReady) return -1;
  mbedtls_ssl_init(&t->m_Ssl);
  mbedtls_ssl_config_init(&t->m_Conf);
  t->m_Setup = 1;
  if (mbedtls_ssl_config_defaults(&t->m_Conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0)
    return -1;
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  mbedtls_ssl_conf_min_tls_version(&t->m_Conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
  mbedtls_ssl_conf_min_version(&t->m_Conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
  // Certificate checks are never relaxed: chain, validity and host name.
  mbedtls_ssl_conf_authmode(&t->m_Conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&t->m_Conf, ca, nullptr);
  mbedtls_ssl_conf_rng(&t->m_Conf, mbedtls_ctr_drbg_random, &s.m_Drbg);
  if (mbedtls_ssl_setup(&t->m_Ssl, &t->m_Conf) != 0) return -1;
  if (mbedtls_ssl_set_hostname(&t->m_Ssl, c->m_Host) != 0) return -1;
  mbedtls_ssl_set_bio(&t->m_Ssl, &c->m_Socket, BioSend, BioRecv, nullptr);
  return 0;
}

int Handshake(HTTPConnection* c) {
  int rc = mbedtls_ssl_handshake(&c->m_Tls->m_Ssl);
  if (rc == 0) {
    c->m_State = HTTPConnection_Open;
    return HTTPConnection_Connected;
  }
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) return HTTPConnection_Pending;
  c->m_VerifyFlags = mbedtls_ssl_get_verify_result(&c->m_Tls->m_Ssl);
  char text[128];
  mbedtls_strerror(rc, text, sizeof text);
  wrintf("HTTPConnection: TLS handshake with %s:%u failed: -0x%04x %s (verify 0x%x)\r\n", c->m_Host, c->m_Port,
         static_cast<unsigned>(-rc), text, c->m_VerifyFlags);
  return Fail(c, rc);
}

}  // namespace

HTTPConnection* HTTPConnection_InitializePtr(const char* host, uint16_t port, int tls, const char* caBundle) {
  if (!host || strlen(host) >= sizeof(HTTPConnection::m_Host)) return nullptr;
  in6_addr probe;
  if (inet_pton(AF_INET, host, &probe) != 1 && inet_pton(AF_INET6, host, &probe) != 1) {
    wrintf("HTTPConnection: not a numeric address: %s\r\n", host);
    return nullptr;
  }
  auto* c = static_cast<HTTPConnection*>(calloc(1, sizeof(HTTPConnection)));
  if (!c) return nullptr;
  snprintf(c->m_Host, sizeof c->m_Host, "%s", host);
  c->m_Port = port;
  c->m_Socket = -1;
  if (tls) {
    if (!caBundle || strlen(caBundle) >= sizeof c->m_CaBundle) {
      free(c);
      return nullptr;
    }
    snprintf(c->m_CaBundle, sizeof c->m_CaBundle, "%s", caBundle);
    c->m_Tls = static_cast<HTTPConnection_Tls*>(calloc(1, sizeof(HTTPConnection_Tls)));
    if (!c->m_Tls) {
      free(c);
      return nullptr;
    }
  }
  return c;
}

void HTTPConnection_DisposePtr(HTTPConnection* c) {
  if (!c) return;
  CloseSocket(c);
  free(c->m_Tls);
  free(c);
}

int HTTPConnection_Connect(void* connection) {
  auto* c = static_cast<HTTPConnection*>(connection);
  if (c->m_State == HTTPConnection_Open) return HTTPConnection_Connected;
  if (c->m_State == HTTPConnection_Closed) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET, c->m_Host, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(c->m_Port);
      len = sizeof *v4;
    } else if (inet_pton(AF_INET6, c->m_Host, &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(c->m_Port);
      len = sizeof *v6;
    } else {
      return Fail(c, EINVAL);
    }
    c->m_Socket = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->m_Socket < 0) return Fail(c, errno);
    int one = 1;
    setsockopt(c->m_Socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->m_VerifyFlags = 0;
    c->m_LastError = 0;
    if (connect(c->m_Socket, reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS)
      return Fail(c, errno);
    c->m_State = HTTPConnection_Connecting;
  }
  if (c->m_State == HTTPConnection_Connecting) {
    pollfd p{c->m_Socket, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0) return HTTPConnection_Pending;
    int error = 0;
    socklen_t elen = sizeof error;
    if (getsockopt(c->m_Socket, SOL_SOCKET, SO_ERROR, &error, &elen) != 0) error = errno;
    if (error != 0) return Fail(c, error);
    if (!c->m_Tls) {
      c->m_State = HTTPConnection_Open;
      return HTTPConnection_Connected;
    }
    if (SetupTls(c) != 0) return Fail(c, -1);
    c->m_State = HTTPConnection_Handshake;
  }
  return Handshake(c);
}

int HTTPConnection_Read(void* connection, uint8_t* buffer, uint32_t capacity) {
  auto* c = static_cast<HTTPConnection*>(connection);
  if (c->m_State != HTTPConnection_Open) return HTTPConnection_ReadError;
  if (capacity == 0) return 0;
  if (!c->m_Tls) {
    ssize_t n = recv(c->m_Socket, buffer, capacity, 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return HTTPConnection_ReadEnd;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    c->m_LastError = errno;
    return HTTPConnection_ReadError;
  }
  int n = mbedtls_ssl_read(&c->m_Tls->m_Ssl, buffer, capacity);
  if (n > 0) return n;
  if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) return 0;
#ifdef MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET
  if (n == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) return 0;
#endif
  // Many servers close without close_notify; the HTTP framing (length, chunks) decides
  // whether the body was complete.
  if (n == 0 || n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || n == MBEDTLS_ERR_SSL_CONN_EOF) return HTTPConnection_ReadEnd;
  c->m_LastError = n;
  return HTTPConnection_ReadError;
}

int HTTPConnection_Write(void* connection, const uint8_t* data, uint32_t length) {
  auto* c = static_cast<HTTPConnection*>(connection);
  if (c->m_State != HTTPConnection_Open) return -1;
  if (length == 0) return 0;
  if (!c->m_Tls) {
    ssize_t n = send(c->m_Socket, data, length, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    c->m_LastError = errno;
    return -1;
  }
  int n = mbedtls_ssl_write(&c->m_Tls->m_Ssl, data, length);
  if (n >= 0) return n;
  if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) return 0;
  c->m_LastError = n;
  return -1;
}

int HTTPConnection_Disconnect(void* connection) {
  auto* c = static_cast<HTTPConnection*>(connection);
  if (c->m_Tls && c->m_Tls->m_Setup && c->m_State == HTTPConnection_Open) mbedtls_ssl_close_notify(&c->m_Tls->m_Ssl);
  CloseSocket(c);
  return 0;
}
