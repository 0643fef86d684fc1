#pragma once
// kivoctl soak: a hostile central service. Beside the ordinary service it keeps sending
// the controller bad input in rounds (see kSoakHelp) and asks it a well-behaved command
// once a second, timing every answer.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct ComMessage;
struct dIdeDevice;
struct dIdeSession;
struct dIdeTransport;

extern const char kSoakHelp[];

struct SoakOptions {
  int m_Seconds = 600;          // run length once the controller is there
  uint64_t m_ProbeMs = 1000;    // between two well-behaved commands
  uint64_t m_LimitMs = 1000;    // an answer later than this is late
  uint32_t m_JsonBytes = 10u << 20;  // the oversized JSON request
  std::vector<std::string> m_Cases;  // empty: all
  FILE* m_Out = nullptr;        // the JSON lines (standard output when null)
};

// What the cases reach of the central side's stack, valid while the connection is up.
struct SoakLink {
  dIdeTransport* m_Transport;
  dIdeDevice* m_Central;
  dIdeSession* m_Services;  // "Services" session on the controller (probe, floods)
  dIdeSession* m_Logic;     // "WLOG"/"HNDL" (the oversized JSON request)
  int m_Fd;                 // the TCP connection, for bytes that are no frames
};

class Soak {
 public:
  explicit Soak(const SoakOptions& options);
  ~Soak();
  Soak(const Soak&) = delete;
  Soak& operator=(const Soak&) = delete;
  // False when a case name is unknown (the message names it).
  bool Valid(std::string* message) const;
  // One step with the connection up; `now` in monotonic ms.
  void Step(const SoakLink& link, uint64_t now);
  // The connection went down: what was in flight on it is forgotten.
  void Dropped();
  bool Done(uint64_t now) const { return m_Start != 0 && now >= m_Start + static_cast<uint64_t>(m_Options.m_Seconds) * 1000; }
  // The closing line, and the exit status: 0 every probe answered within the limit.
  int Finish();

 private:
  struct Probe {
    Soak* m_Soak;
    uint64_t m_SentUs;
    bool m_Open;
  };
  static int ProbeCallback(void* context, int event, ComMessage* message, ComMessage* related, uint64_t now);
  static int StepCallback(void* context, int event, ComMessage* message, ComMessage* related, uint64_t now);
  // The oversized request, sent as a hostile sender would: the announcement, then every
  // transfer step back to back (a window of them in flight), then the confirm.
  struct JsonTransfer {
    bool m_Active = false;
    std::string m_Body;
    uint32_t m_SegmentId = 0;
    uint32_t m_Next = 0;     // body bytes handed to steps
    int m_InFlight = 0;      // steps waiting for their answer
    bool m_Confirmed = false;
    bool m_Failed = false;
  };
  bool StartJson(const SoakLink& link);
  void StepJson(const SoakLink& link);
  ComMessage* JsonStep(const SoakLink& link, uint32_t address, uint32_t size);
  bool Queue(const SoakLink& link, ComMessage* step);
  bool Enabled(const char* name) const;
  void SendProbe(const SoakLink& link, uint64_t now);
  void RunCase(const SoakLink& link, int index, uint64_t now);
  void Note(const char* name, int count);

  SoakOptions m_Options;
  uint64_t m_Start = 0;
  uint64_t m_StartUs = 0;
  uint64_t m_NextProbe = 0;
  int m_Round = -1;
  size_t m_CaseDone = 0;    // cases of the current round already run
  JsonTransfer m_Json;
  int m_JsonChunks = 0;     // transfer steps of the oversized request answered
  uint32_t m_NextSegment = 0;
  std::vector<Probe*> m_Probes;
  int m_Sent = 0, m_Answered = 0, m_Late = 0, m_Lost = 0;
  uint64_t m_WorstUs = 0;
  std::vector<std::pair<std::string, long>> m_Counts;
};
