#pragma once
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdint>

#include "foundation/wstring.hpp"
#include "net/socket.hpp"

// TLS client on mbedtls over a non-blocking socket, polled by its owner (the port of
// "https" requests). TLS 1.2 at least; the server certificate must chain to the CA bundle
// and carry the host name. The bundle is parsed once per path and shared by every client.
// The handshake runs inside the first reads and writes; it gives up after m_Timeout ms.

enum TLSClient_State : int {
  TLSClient_Failed = -1,
  TLSClient_New = 0,
  TLSClient_Connecting = 1,
  TLSClient_Ready = 3,
  TLSClient_Disconnected = 4,
};

inline constexpr uint32_t TLSClient_DefaultTimeoutMs = 10000;
inline constexpr const char* TLSClient_DefaultCABundle = "/etc/ssl/certs/ca-certificates.crt";

struct TLSClient {
  wString m_Host;
  uint16_t m_Port;
  int m_State;                 // TLSClient_State
  Socket* m_Socket;
  mbedtls_ssl_context m_Ssl;
  mbedtls_ssl_config m_Config;
  mbedtls_x509_crt* m_CAChain; // shared, not owned
  mbedtls_entropy_context m_Entropy;
  mbedtls_ctr_drbg_context m_Drbg;
  wString m_CABundle;          // path; empty = none set
  uint32_t m_Timeout;          // handshake time-out, ms
  uint8_t m_Seeded;
  uint8_t m_SslSetUp;          // m_Ssl / m_Config hold a configuration
  uint8_t m_Handshaken;
  uint64_t m_HandshakeStart;   // monotonic ms
  int m_LastError;             // the last mbedtls failure, 0 when none
};

// A new client; the CA bundle path comes from the "ca_bundle" setting. 0; -1 without
// memory; -2 the host string failed.
int TLSClient_InitializePtr(const char* host, uint16_t port, TLSClient** out);
// Sets the CA bundle path (null or "" = none). 0, or -1.
int TLSClient_SetCABundle(TLSClient* client, const char* path);
// Frees all TLS state, the socket and the client.
void TLSClient_Interface_DisposePtr(void* client);

// 0 ready (the handshake follows in the first read or write); 2 still resolving; 3 failed.
int TLSClient_Connect(TLSClient* client);
// Application bytes; 0 nothing now (want-read / want-write, also during the handshake);
// a negative mbedtls code on failure.
int TLSClient_Read(TLSClient* client, uint8_t* buffer, int size);
int TLSClient_Write(TLSClient* client, const uint8_t* data, int length);
// Runs the handshake on as far as the socket allows (after a Connect result of 0):
// 0 done; 1 not yet; a negative mbedtls code when it failed (state -1).
int TLSClient_Handshake(TLSClient* client);
// Sends close-notify and closes the socket, state 4. 1.
int TLSClient_Disconnect(TLSClient* client);

// Socket glue for mbedtls (context = the TLSClient).
int tlsclient_bio_send(void* context, const unsigned char* data, size_t length);
int tlsclient_bio_recv(void* context, unsigned char* buffer, size_t size);

// The CA bundle path new clients take: the "ca_bundle" setting, else the system bundle.
const char* TLSClient_ConfiguredCABundle();

// The parsed chain of a bundle, parsed on first use and kept. Null on failure, with the
// mbedtls result in *rc.
mbedtls_x509_crt* TLSClient_SharedCAChain(const char* path, int* rc);
// End of the program: frees every shared chain (no client may be left).
void TLSClient_FreeSharedCAChains();
