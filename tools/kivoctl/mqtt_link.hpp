#pragma once
// One connection to an MQTT broker through libmosquitto, stepped from the service's own
// loop (no thread of its own): connects without blocking on the socket, reconnects with a
// growing pause, subscribes again on every connection, and reports what it refuses or
// loses as one event line each.
#include <poll.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace kivoctl {

// Pause before the first reconnection and the longest one (doubled after each failure).
inline constexpr uint64_t kMqttBackoffFirstMs = 1000;
inline constexpr uint64_t kMqttBackoffMaxMs = 30000;
// A connection that has no answer to its CONNECT by then is given up and tried again.
inline constexpr uint64_t kMqttConnectTimeoutMs = 10000;
inline constexpr int kMqttKeepaliveSeconds = 30;

struct MqttSettings {
  std::string m_Host = "127.0.0.1";
  int m_Port = 1883;
  std::string m_User;
  std::string m_Password;
  std::string m_CaFile;       // TLS with this CA when set
  std::string m_ClientId;
  bool m_CleanSession = true;
  std::string m_WillTopic;    // a retained last will when set
  std::string m_WillPayload;
};

class MqttLink {
 public:
  // The topic, the payload, and whether the broker gave it from its store.
  using MessageFn = std::function<void(const std::string& topic, const std::string& payload, bool retained)>;
  using ConnectedFn = std::function<void()>;

  MqttLink(const MqttSettings& settings, const std::string& label);
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  bool Valid() const { return m_Mosq != nullptr; }
  void OnMessage(MessageFn f) { m_OnMessage = std::move(f); }
  void OnConnected(ConnectedFn f) { m_OnConnected = std::move(f); }
  // Kept and made again on every connection.
  void Subscribe(const std::string& pattern, int qos);

  void PollSet(std::vector<pollfd>& fds) const;
  void Work(uint64_t now);
  bool Connected() const { return m_State == State::Up; }
  // False when it cannot go out now (not connected): the caller's state is published
  // again on the next connection.
  bool Publish(const std::string& topic, const std::string& payload, bool retain, int qos);
  // A clean end (the broker keeps the last will to itself): what was published before goes
  // out first.
  void Close();
  // The reason of the last failure, for the tests and the log.
  const std::string& LastError() const { return m_LastError; }

 private:
  enum class State { Down, Connecting, Up };

  void Connect(uint64_t now);
  void Lost(const std::string& why, uint64_t now);
  void Event(const char* state, const std::string& reason) const;
  static void ConnectCallback(mosquitto* m, void* self, int rc);
  static void DisconnectCallback(mosquitto* m, void* self, int rc);
  static void MessageCallback(mosquitto* m, void* self, const mosquitto_message* message);
  static void LogCallback(mosquitto* m, void* self, int level, const char* text);

  MqttSettings m_Settings;
  std::string m_Label;
  mosquitto* m_Mosq = nullptr;
  State m_State = State::Down;
  uint64_t m_NextTry = 0;
  uint64_t m_Backoff = kMqttBackoffFirstMs;
  uint64_t m_ConnectStarted = 0;
  uint64_t m_Now = 0;
  std::string m_LastError;
  std::string m_TlsError;  // libmosquitto's own words about a failed handshake
  std::vector<std::pair<std::string, int>> m_Subscriptions;
  MessageFn m_OnMessage;
  ConnectedFn m_OnConnected;
};

// Once per process, before the first link.
void MqttLink_Init();

}  // namespace kivoctl
