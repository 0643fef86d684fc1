/*
 * Steps a libmosquitto client through three states: Down, Connecting and Up. PollSet offers the
 * socket to the caller's poll; Work starts a connection once the pause is over, or reads, writes
 * and runs the periodic upkeep of an open one. libmosquitto answers through the static callbacks,
 * which reach the object through the context pointer. A refused or lost connection goes through
 * Lost, which sets the retry time and emits the down event. Subscriptions outlive connections, but
 * nothing published while the link is not up is queued here.
 */
#include "mqtt_link.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <cstring>

#include "common.hpp"

namespace kivoctl {

namespace {
// Packets read in one turn: a busy broker cannot hold the controllers' turns.
constexpr int kReadsPerWork = 64;
// Of libmosquitto's own error words only this much is kept for a line.
constexpr size_t kErrorTextLimit = 300;

// A zero timeout makes this a test, not a wait. Hang-ups and errors count as readable so that the
// next read runs and returns the failure.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}
}  // namespace

void MqttLink_Init() {
  static bool done = false;
  if (!done) mosquitto_lib_init();
  done = true;
}

MqttLink::MqttLink(const MqttSettings& settings, const std::string& label) : m_Settings(settings), m_Label(label) {
  MqttLink_Init();
  // The context pointer is this object, so its address must not change while m_Mosq lives.
  m_Mosq = mosquitto_new(settings.m_ClientId.c_str(), settings.m_CleanSession, this);
  if (m_Mosq == nullptr) return;
  mosquitto_connect_callback_set(m_Mosq, ConnectCallback);
  mosquitto_disconnect_callback_set(m_Mosq, DisconnectCallback);
  mosquitto_message_callback_set(m_Mosq, MessageCallback);
  mosquitto_log_callback_set(m_Mosq, LogCallback);
  if (!settings.m_User.empty())
    mosquitto_username_pw_set(m_Mosq, settings.m_User.c_str(),
                              settings.m_Password.empty() ? nullptr : settings.m_Password.c_str());
  // The CA is checked and so is the broker's name; libmosquitto's default floor is TLS 1.2.
  if (!settings.m_CaFile.empty() &&
      mosquitto_tls_set(m_Mosq, settings.m_CaFile.c_str(), nullptr, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
    // The client is dropped rather than left without its CA, so no unencrypted connection is made
    // in its place; Valid() turns false and Work does nothing.
    m_LastError = "the CA file " + settings.m_CaFile + " cannot be used";
    mosquitto_destroy(m_Mosq);
    m_Mosq = nullptr;
    return;
  }
  // The will travels in the CONNECT packet, so it has to be set before the first Connect.
  if (!settings.m_WillTopic.empty())
    mosquitto_will_set(m_Mosq, settings.m_WillTopic.c_str(), static_cast<int>(settings.m_WillPayload.size()),
                       settings.m_WillPayload.data(), 1, true);
}

MqttLink::~MqttLink() {
  if (m_Mosq != nullptr) mosquitto_destroy(m_Mosq);
}

// Recorded in every state: ConnectCallback sends the whole list, so a pattern added while Down is
// not lost.
void MqttLink::Subscribe(const std::string& pattern, int qos) {
  m_Subscriptions.emplace_back(pattern, qos);
  if (m_State == State::Up) mosquitto_subscribe(m_Mosq, nullptr, pattern.c_str(), qos);
}

void MqttLink::Event(const char* state, const std::string& reason) const {
  json_t* e = json_pack("{s:s, s:s, s:s, s:s}", "event", "mqtt", "link", m_Label.c_str(), "state", state, "broker",
                        (m_Settings.m_Host + ":" + std::to_string(m_Settings.m_Port)).c_str());
  if (!reason.empty()) json_object_set_new(e, "reason", json_string(reason.c_str()));
  if (std::string(state) == "down") json_object_set_new(e, "retry_in_ms", json_integer(static_cast<json_int_t>(m_Backoff)));
  Emit(e);
}

void MqttLink::Connect(uint64_t now) {
  // An error text from an earlier attempt must not be appended to the reason of this one.
  m_TlsError.clear();
  const int rc = mosquitto_connect_async(m_Mosq, m_Settings.m_Host.c_str(), m_Settings.m_Port, kMqttKeepaliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    m_State = State::Connecting;  // so that Lost reports it
    Lost(rc == MOSQ_ERR_ERRNO ? "cannot connect" : mosquitto_strerror(rc), now);
    return;
  }
  m_State = State::Connecting;
  m_ConnectStarted = now;
}

void MqttLink::Lost(const std::string& why, uint64_t now) {
  // A callback and Work may both report the same failure; the second report finds Down and changes
  // nothing.
  if (m_State == State::Down) return;
  const bool wasUp = m_State == State::Up;
  m_State = State::Down;
  m_LastError = m_TlsError.empty() ? why : why + ": " + m_TlsError;
  if (wasUp) m_Backoff = kMqttBackoffFirstMs;
  // While no connection succeeds the pauses run 1000, 2000, 4000, 8000, 16000 and then 30000 ms,
  // as 32000 is capped. The event shows m_Backoff, so it is emitted before the doubling.
  m_NextTry = now + m_Backoff;
  Event("down", m_LastError);
  m_Backoff = std::min(m_Backoff * 2, kMqttBackoffMaxMs);
}

void MqttLink::PollSet(std::vector<pollfd>& fds) const {
  if (m_Mosq == nullptr || m_State == State::Down) return;
  const int fd = mosquitto_socket(m_Mosq);
  // POLLOUT is asked for only with data waiting; a writable socket would otherwise end each poll
  // at once.
  if (fd >= 0) fds.push_back({fd, static_cast<short>(POLLIN | (mosquitto_want_write(m_Mosq) ? POLLOUT : 0)), 0});
}

void MqttLink::Work(uint64_t now) {
  // The callbacks are given no time, so they use this one.
  m_Now = now;
  if (m_Mosq == nullptr) return;
  if (m_State == State::Down) {
    if (now >= m_NextTry) Connect(now);
    return;
  }
  const int fd = mosquitto_socket(m_Mosq);
  if (fd < 0) {
    Lost("connection closed", now);
    return;
  }
  int rc = MOSQ_ERR_SUCCESS;
  // A callback can set Down during a read, so the state is tested again before each further step.
  for (int i = 0; i < kReadsPerWork && rc == MOSQ_ERR_SUCCESS && m_State != State::Down && Readable(fd); ++i)
    rc = mosquitto_loop_read(m_Mosq, 1);
  if (rc == MOSQ_ERR_SUCCESS && m_State != State::Down && mosquitto_want_write(m_Mosq)) rc = mosquitto_loop_write(m_Mosq, 1);
  if (rc == MOSQ_ERR_SUCCESS && m_State != State::Down) rc = mosquitto_loop_misc(m_Mosq);
  if (rc != MOSQ_ERR_SUCCESS) {
    Lost(rc == MOSQ_ERR_CONN_REFUSED && !m_LastError.empty() ? m_LastError : mosquitto_strerror(rc), now);
    return;
  }
  if (m_State == State::Connecting && now - m_ConnectStarted > kMqttConnectTimeoutMs) {
    mosquitto_disconnect(m_Mosq);
    Lost("no answer to CONNECT", now);
  }
}

bool MqttLink::Publish(const std::string& topic, const std::string& payload, bool retain, int qos) {
  if (m_State != State::Up) return false;
  // True means libmosquitto took the message, not that the broker confirmed it.
  return mosquitto_publish(m_Mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                           retain) == MOSQ_ERR_SUCCESS;
}

void MqttLink::Close() {
  if (m_Mosq == nullptr) return;
  if (m_State == State::Up) {
    mosquitto_disconnect(m_Mosq);
    for (int i = 0; i < 8 && mosquitto_want_write(m_Mosq); ++i) mosquitto_loop_write(m_Mosq, 1);
  }
  // Set after the writes, so that these values override what a callback left there; with this
  // retry time Work does not connect again.
  m_State = State::Down;
  m_NextTry = UINT64_MAX;
}

void MqttLink::ConnectCallback(mosquitto* m, void* context, int rc) {
  auto* self = static_cast<MqttLink*>(context);
  if (rc != 0) {
    // The broker refused: its own reason (not authorised, bad user name or password ...).
    self->m_LastError = std::string("refused by the broker: ") + mosquitto_connack_string(rc);
    self->Lost(self->m_LastError, self->m_Now);
    return;
  }
  // Up has to come first: Publish refuses in the other states, and m_OnConnected may publish. The
  // subscriptions are requested before it runs.
  self->m_State = State::Up;
  self->m_Backoff = kMqttBackoffFirstMs;
  self->m_LastError.clear();
  self->Event("up", "");
  for (const auto& s : self->m_Subscriptions) mosquitto_subscribe(m, nullptr, s.first.c_str(), s.second);
  if (self->m_OnConnected) self->m_OnConnected();
}

void MqttLink::DisconnectCallback(mosquitto*, void* context, int rc) {
  auto* self = static_cast<MqttLink*>(context);
  if (self->m_NextTry == UINT64_MAX) return;  // closed on purpose
  self->Lost(rc == 0 ? "disconnected" : "connection lost", self->m_Now);
}

void MqttLink::MessageCallback(mosquitto*, void* context, const mosquitto_message* message) {
  auto* self = static_cast<MqttLink*>(context);
  if (!self->m_OnMessage || message->topic == nullptr) return;
  const char* p = static_cast<const char*>(message->payload);
  // The payload is not a terminated string, so its length goes with it; a null payload becomes an
  // empty string.
  self->m_OnMessage(message->topic, std::string(p != nullptr ? p : "", p != nullptr ? message->payloadlen : 0),
                    message->retain);
}

void MqttLink::LogCallback(mosquitto*, void* context, int level, const char* text) {
  auto* self = static_cast<MqttLink*>(context);
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  self->m_TlsError.assign(text, std::min(std::strlen(text), kErrorTextLimit));
}

}  // namespace kivoctl
