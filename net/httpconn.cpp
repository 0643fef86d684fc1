#include "net/httpconn.hpp"

#include <mbedtls/ssl.h>

#include <climits>

#include "net/socket.hpp"
#include "net/tcpclient.hpp"
#include "net/tlsclient.hpp"

namespace {

int Clamp(uint32_t n) { return n > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// The TCP client reports its connection as started at once; the HTTP clients want to know
// whether it came up, so that a refused port is a connect failure and not a write failure.
int TcpConnect(void* connection) {
  auto* c = static_cast<TCPClient*>(connection);
  const int rc = TCPClient_Connect(c);
  if (rc == 2) return HTTPConnection_Pending;
  if (rc != 0) return HTTPConnection_Failed;
  const int up = Socket_ConnectResult(c->m_Socket);
  if (up == 0) return HTTPConnection_Pending;
  return up > 0 ? HTTPConnection_Connected : HTTPConnection_Failed;
}

// A peer close reads 0 once (the socket closes itself), and -1 from then on: both are an
// orderly end while the socket record is still there and did not fail.
bool TcpEnded(const TCPClient* c) {
  return c->m_Socket && c->m_Socket->m_Fd < 0 && c->m_Socket->m_State != Socket_Failed;
}

int TcpRead(void* connection, uint8_t* buffer, uint32_t capacity) {
  auto* c = static_cast<TCPClient*>(connection);
  if (capacity == 0) return 0;
  const int n = TCPClient_Read(c, buffer, Clamp(capacity));
  if (n > 0) return n;
  if (TcpEnded(c)) return HTTPConnection_ReadEnd;
  return n == 0 ? 0 : HTTPConnection_ReadError;
}

int TcpWrite(void* connection, const uint8_t* data, uint32_t length) {
  const int n = TCPClient_Write(static_cast<TCPClient*>(connection), data, Clamp(length));
  return n < 0 ? -1 : n;
}

int TcpDisconnect(void* connection) { return TCPClient_Disconnect(static_cast<TCPClient*>(connection)); }

// The handshake runs here, so that a refused certificate is a connect failure.
int TlsConnect(void* connection) {
  auto* c = static_cast<TLSClient*>(connection);
  const int rc = TLSClient_Connect(c);
  if (rc == 2) return HTTPConnection_Pending;
  if (rc != 0) return HTTPConnection_Failed;
  const int hs = TLSClient_Handshake(c);
  if (hs == 0) return HTTPConnection_Connected;
  return hs > 0 ? HTTPConnection_Pending : HTTPConnection_Failed;
}

int TlsRead(void* connection, uint8_t* buffer, uint32_t capacity) {
  if (capacity == 0) return 0;
  const int n = TLSClient_Read(static_cast<TLSClient*>(connection), buffer, Clamp(capacity));
  if (n >= 0) return n;
  // Many servers close without close-notify; the HTTP framing decides whether the body
  // was complete.
  if (n == MBEDTLS_ERR_SSL_CONN_EOF || n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return HTTPConnection_ReadEnd;
  return HTTPConnection_ReadError;
}

int TlsWrite(void* connection, const uint8_t* data, uint32_t length) {
  const int n = TLSClient_Write(static_cast<TLSClient*>(connection), data, Clamp(length));
  return n < 0 ? -1 : n;
}

int TlsDisconnect(void* connection) { return TLSClient_Disconnect(static_cast<TLSClient*>(connection)); }

}  // namespace

const HTTPConnection_Functions g_HTTPConnection_TCP = {TcpConnect, TcpRead, TcpWrite, TcpDisconnect,
                                                       TCPClient_Interface_DisposePtr};
const HTTPConnection_Functions g_HTTPConnection_TLS = {TlsConnect, TlsRead, TlsWrite, TlsDisconnect,
                                                       TLSClient_Interface_DisposePtr};

int HTTPConnection_Create(const char* host, uint16_t port, int tls, void** connection,
                          const HTTPConnection_Functions** functions) {
  *connection = nullptr;
  *functions = tls ? &g_HTTPConnection_TLS : &g_HTTPConnection_TCP;
  if (tls) {
    TLSClient* c = nullptr;
    if (TLSClient_InitializePtr(host, port, &c) != 0) return -1;
    *connection = c;
  } else {
    TCPClient* c = nullptr;
    if (TCPClient_InitializePtr(host, port, &c) != 0) return -1;
    *connection = c;
  }
  return 0;
}
