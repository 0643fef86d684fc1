#include "fieldbus/mstp.hpp"

#include <cstring>

#include "foundation/clock.hpp"
#include "foundation/log.hpp"

namespace {

constexpr uint8_t kAddresses = MSTP_Nmax_master + 1;  // addresses are taken modulo this

uint8_t NextAddress(uint8_t a) { return static_cast<uint8_t>((a + 1) % kAddresses); }

void SetState(MSTPStation* s, int32_t state) { s->m_MasterState = state; }

// Sends a frame without data from this station.
void SendControl(MSTPStation* s, uint32_t type, uint8_t destination) {
  MSTPFrame f;
  f.m_Type = type;
  f.m_Destination = destination;
  f.m_Source = s->TS;
  f.m_Length = 0;
  MSTP_SendFrame(s, &f);
}

// Looks for a successor from `address` on, with this station as its own next station
// until one answers (the standard's "find new successor" step; TokenCount restarts at 0).
void PollFrom(MSTPStation* s, uint8_t address) {
  s->PS = address;
  SendControl(s, MSTPFrame_PollForMaster, s->PS);
  s->NS = s->TS;
  s->TokenCount = s->RetryCount = 0;
  s->EventCount = 0;
  SetState(s, MSTPMaster_POLL_FOR_MASTER);
}

// Hands a frame to the upper layer; a filled reply goes out at once.
void Deliver(MSTPStation* s, bool mayReply) {
  if (!s->m_FrameReceived) return;
  MSTPFrame reply;
  reply.m_Type = MSTPFrame_DataNotExpectingReply;
  reply.m_Source = s->TS;
  reply.m_Destination = s->m_Rx.m_Source;
  reply.m_Length = 0;
  const int r = s->m_FrameReceived(s->m_HookContext, &s->m_Rx, &reply, s->m_Now);
  if (r == MSTP_Consume_Reply && mayReply) MSTP_SendFrame(s, &reply);
}

void ResetReceiver(MSTPStation* s) {
  s->m_ReceiveState = MSTPReceive_IDLE;
  s->m_Index = 0;
  s->m_SkipPad = 0;
  s->m_ReceivedFrame = 0;
  s->m_ReadPos = s->m_ReadCount = 0;
}

uint32_t NextRandom(MSTPStation* s) {
  if (s->m_Random == 0) {
    // Seeded once from the monotonic clock, so two stations started together still differ.
    s->m_Random = static_cast<uint32_t>(SystemMonotonicNS()) * 2654435761u | 1u;
  }
  uint32_t x = s->m_Random;  // xorshift32
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  s->m_Random = x;
  return x;
}

// The frame just completed: record it as the standard's frame record.
void CompleteFrame(MSTPStation* s) {
  const uint8_t type = s->m_Header[0];
  s->m_Rx.m_Type = type > MSTPFrame_Network ? static_cast<uint32_t>(MSTPFrame_Unknown) : type;
  s->m_Rx.m_Destination = s->m_Header[1];
  s->m_Rx.m_Source = s->m_Header[2];
  MSTPFrame_SetData(&s->m_Rx, s->m_DataLength ? s->m_RxData : nullptr, s->m_DataLength);
  s->m_ReceivedFrame = 1;
  s->m_SkipPad = 1;
  s->m_ReceiveState = MSTPReceive_IDLE;
  ++s->m_FramesReceived;
}

}  // namespace

const char* MSTPMaster_StateName(int32_t state) {
  switch (state) {
    case MSTPMaster_IDLE: return "IDLE";
    case MSTPMaster_USE_TOKEN: return "USE_TOKEN";
    case MSTPMaster_WAIT_FOR_REPLY: return "WAIT_FOR_REPLY";
    case MSTPMaster_DONE_WITH_TOKEN: return "DONE_WITH_TOKEN";
    case MSTPMaster_PASS_TOKEN: return "PASS_TOKEN";
    case MSTPMaster_NO_TOKEN: return "NO_TOKEN";
    case MSTPMaster_POLL_FOR_MASTER: return "POLL_FOR_MASTER";
    default: return "?";
  }
}

void MSTP_Initialize(MSTPStation* station, const LogicsCarrierLine* carrier, void* hookContext,
                     MSTP_FrameProvider provider, MSTP_FrameConsumer consumer) {
  std::memset(station, 0, sizeof *station);
  if (carrier) station->m_Carrier = *carrier;
  station->m_HookContext = hookContext;
  station->m_NextFrame = provider;
  station->m_FrameReceived = consumer;
  station->m_TurnaroundUs = MSTP_TurnaroundUs(0);
}

int MSTP_Start(MSTPStation* s, int address, uint64_t now) {
  ResetReceiver(s);
  s->m_TxHead = s->m_TxCount = 0;
  s->EventCount = 0;
  s->m_LastActivity = now;
  s->m_LastByteTime = now;
  s->m_ReadErrors = 0;
  s->m_Inert = 0;
  s->m_Dynamic = 0;
  s->m_BackoffDeadline = 0;
  if (address == MSTP_Broadcast) {
    s->m_Dynamic = 1;
    s->TS = 0;
  } else if (address >= 0 && address <= MSTP_Nmax_master) {
    s->TS = static_cast<uint8_t>(address);
  } else {
    // No slave behaviour exists; a station on such an address could only disturb the bus.
    wrintf("MSTP: Address %i refused, the link stays off (0-127, or 255 for dynamic addressing)\r\n", address);
    s->m_Inert = 1;
    return -1;
  }
  s->NS = s->PS = s->TS;
  s->TokenCount = MSTP_Npoll;
  s->RetryCount = s->FrameCount = 0;
  s->SoleMaster = 0;
  s->m_MasterState = MSTPMaster_IDLE;
  return 0;
}

// ---- Receive state machine ------------------------------------------------------------

int MSTP_ReceiveByte(MSTPStation* s, uint8_t byte, uint64_t now) {
  ++s->EventCount;
  s->m_LastActivity = now;
  s->m_LastByteTime = now;
  if (s->m_SkipPad) {
    s->m_SkipPad = 0;
    // IDLE: one 0xFF pad after a frame is the sender's line release, not data.
    if (byte == MSTP_Preamble2 && s->m_ReceiveState == MSTPReceive_IDLE) return 0;
  }
  switch (s->m_ReceiveState) {
    case MSTPReceive_IDLE:
      // IDLE -> PREAMBLE on the first preamble byte; anything else is line noise.
      if (byte == MSTP_Preamble1) s->m_ReceiveState = MSTPReceive_PREAMBLE;
      return 0;
    case MSTPReceive_PREAMBLE:
      if (byte == MSTP_Preamble2) {
        // PREAMBLE -> HEADER: the preamble is complete.
        s->m_ReceiveState = MSTPReceive_HEADER;
        s->m_Index = 0;
        s->m_HeaderCRC = 0xFF;
      } else if (byte != MSTP_Preamble1) {
        // PREAMBLE -> IDLE: not a preamble (a repeated 0x55 keeps waiting for 0xFF).
        s->m_ReceiveState = MSTPReceive_IDLE;
      }
      return 0;
    case MSTPReceive_HEADER: {
      s->m_Header[s->m_Index++] = byte;
      s->m_HeaderCRC = MSTP_HeaderCRCStep(s->m_HeaderCRC, byte);
      if (s->m_Index < sizeof s->m_Header) return 0;
      const uint16_t length = static_cast<uint16_t>(s->m_Header[3] << 8 | s->m_Header[4]);
      if (s->m_HeaderCRC != MSTP_HeaderCRCResidue) {
        // HEADER -> IDLE: bad header CRC; the next byte may start a frame.
        ++s->m_HeaderErrors;
        s->m_ReceiveState = MSTPReceive_IDLE;
        return 0;
      }
      if (length > MSTP_MaxDataLength) {
        // HEADER -> IDLE: a length no frame may have.
        ++s->m_HeaderErrors;
        s->m_ReceiveState = MSTPReceive_IDLE;
        return 0;
      }
      s->m_DataLength = length;
      if (length == 0) {
        // HEADER -> IDLE: a frame without data is complete.
        CompleteFrame(s);
        return 1;
      }
      // HEADER -> DATA: data and its CRC follow.
      s->m_ReceiveState = MSTPReceive_DATA;
      s->m_Index = 0;
      s->m_DataCRC = 0xFFFF;
      return 0;
    }
    case MSTPReceive_DATA:
      s->m_RxData[s->m_Index++] = byte;
      s->m_DataCRC = MSTP_DataCRCStep(s->m_DataCRC, byte);
      if (s->m_Index < static_cast<uint32_t>(s->m_DataLength) + 2) return 0;
      if (s->m_DataCRC != MSTP_DataCRCResidue) {
        // DATA -> IDLE: bad data CRC, the frame is dropped.
        ++s->m_DataErrors;
        s->m_ReceiveState = MSTPReceive_IDLE;
        return 0;
      }
      // DATA -> IDLE: a complete frame with data.
      CompleteFrame(s);
      return 1;
    default:
      s->m_ReceiveState = MSTPReceive_IDLE;
      return 0;
  }
}

void MSTP_ReceiveTimeout(MSTPStation* s, uint64_t now) {
  if (s->m_ReceiveState == MSTPReceive_IDLE || now - s->m_LastByteTime <= MSTP_Tframe_abort_us) return;
  // PREAMBLE/HEADER/DATA -> IDLE: the frame stopped for longer than Tframe_abort.
  ++s->m_Aborts;
  s->m_ReceiveState = MSTPReceive_IDLE;
}

int MSTP_Receive(MSTPStation* s, uint64_t now) {
  // At most one read per pass: the thread is never held while a line keeps talking.
  if (s->m_ReadPos >= s->m_ReadCount && !s->m_ReceivedFrame) {
    s->m_ReadPos = s->m_ReadCount = 0;
    const int n = s->m_Carrier.read ? s->m_Carrier.read(s->m_Carrier.m_Context, s->m_ReadBuffer, MSTP_ReadBufferSize)
                                    : 0;
    if (n < 0) {
      // A read error counts as line activity once; a port that stays failed is not traffic.
      if (s->m_ReadErrors++ == 0) {
        ++s->EventCount;
        s->m_LastActivity = now;
      }
      return -1;
    }
    s->m_ReadErrors = 0;
    s->m_ReadCount = n > MSTP_ReadBufferSize ? MSTP_ReadBufferSize : n;
  }
  while (!s->m_ReceivedFrame && s->m_ReadPos < s->m_ReadCount) {
    if (MSTP_ReceiveByte(s, s->m_ReadBuffer[s->m_ReadPos++], now) == 1) {
      // One pad byte right behind the frame is consumed with it.
      if (s->m_ReadPos < s->m_ReadCount && s->m_ReadBuffer[s->m_ReadPos] == MSTP_Preamble2) {
        ++s->m_ReadPos;
        ++s->EventCount;
        s->m_SkipPad = 0;
      }
      return 0;
    }
  }
  if (!s->m_ReceivedFrame && s->m_ReadPos >= s->m_ReadCount) MSTP_ReceiveTimeout(s, now);
  return 0;
}

void MSTP_ClearReceived(MSTPStation* s) { s->m_ReceivedFrame = 0; }

// ---- Transmit -------------------------------------------------------------------------

int MSTPFraming_Transmit(MSTPStation* s, uint32_t type, uint8_t destination, uint8_t source, const uint8_t* data,
                         uint16_t length) {
  if (length > MSTP_MaxDataLength) return -1;
  if (s->m_TxHead > 0 && s->m_TxHead == s->m_TxCount) s->m_TxHead = s->m_TxCount = 0;
  if (s->m_TxHead > 0) {  // keep the queue at the front of its buffer
    std::memmove(s->m_TxQueue, s->m_TxQueue + s->m_TxHead, static_cast<size_t>(s->m_TxCount - s->m_TxHead));
    s->m_TxCount -= s->m_TxHead;
    s->m_TxHead = 0;
  }
  if (s->m_TxCount + static_cast<int32_t>(MSTP_MaxFrameSize) > MSTP_TxQueueSize) return -1;
  const int n = MSTPFrame_Encode(type, destination, source, data, length, s->m_TxQueue + s->m_TxCount);
  if (n < 0) return -1;
  if (s->m_TxCount == 0) s->m_TxLastProgress = s->m_Now;
  s->m_TxCount += n;
  ++s->m_FramesSent;
  return 0;
}

int MSTP_SendFrame(MSTPStation* s, const MSTPFrame* frame) {
  if (s->m_Dynamic) MSTP_DynamicWork(s, frame, 0, s->m_Now);
  // Always from the station's current address (dynamic addressing may just have moved it).
  const int rc = MSTPFraming_Transmit(s, frame->m_Type, frame->m_Destination, s->TS, frame->m_Data, frame->m_Length);
  MSTP_TransmitWork(s, s->m_Now);
  return rc;
}

int MSTP_TransmitWork(MSTPStation* s, uint64_t now) {
  if (s->m_TxHead >= s->m_TxCount) {
    s->m_TxHead = s->m_TxCount = 0;
    return 1;
  }
  // Turnaround: the line has been quiet since the last byte heard for Tturnaround.
  if (now < s->m_LastByteTime + s->m_TurnaroundUs) return 0;
  if (!s->m_Carrier.write) {
    s->m_TxHead = s->m_TxCount = 0;
    return 1;
  }
  while (s->m_TxHead < s->m_TxCount) {
    const int n = s->m_Carrier.write(s->m_Carrier.m_Context, s->m_TxQueue + s->m_TxHead, s->m_TxCount - s->m_TxHead);
    if (n < 0 || (n == 0 && now - s->m_TxLastProgress > MSTP_TxStallUs)) {
      // The rest is abandoned; the state machine goes on as if it had been sent.
      ++s->m_TxAbandoned;
      s->m_TxHead = s->m_TxCount = 0;
      return 1;
    }
    if (n == 0) return 0;
    s->m_TxHead += n > s->m_TxCount - s->m_TxHead ? s->m_TxCount - s->m_TxHead : n;
    s->m_TxLastProgress = now;
    s->m_LastActivity = now;
  }
  s->m_TxHead = s->m_TxCount = 0;
  return 1;
}

// ---- Dynamic addressing ---------------------------------------------------------------

int MSTP_DynamicWork(MSTPStation* s, const MSTPFrame* frame, int received, uint64_t now) {
  if (!s->m_Dynamic) return 0;
  if (s->TS == 0 || (received && frame && frame->m_Source == s->TS)) {
    // Address 0 is only the starting point; a frame from our own address means it is taken.
    s->TS = s->TS >= MSTP_Nmax_master ? 1 : static_cast<uint8_t>(s->TS + 1);
    s->NS = s->PS = s->TS;
    if (s->m_BackoffDeadline == 0) s->m_BackoffDeadline = now + MSTP_BackoffMinUs + NextRandom(s) % MSTP_BackoffSpanUs;
  }
  if (s->m_BackoffDeadline != 0) {
    if (now < s->m_BackoffDeadline) return received ? 1 : 0;
    s->m_BackoffDeadline = 0;
  }
  return 0;
}

// ---- Master node state machine --------------------------------------------------------

void MSTPMaster_Work_Idle(MSTPStation* s, uint64_t silence) {
  if (s->m_ReceivedFrame) {
    const MSTPFrame& f = s->m_Rx;
    if (f.m_Type == MSTPFrame_Token && f.m_Destination == s->TS) {
      // IDLE -> USE_TOKEN: the token is ours.
      if (s->SoleMaster) wrintf("Multi\r\n");
      s->FrameCount = 0;
      s->SoleMaster = 0;
      ++s->m_TokensReceived;
      SetState(s, MSTPMaster_USE_TOKEN);
    } else if (f.m_Type == MSTPFrame_PollForMaster && f.m_Destination == s->TS) {
      // IDLE -> IDLE: answer a poll for our address.
      SendControl(s, MSTPFrame_ReplyToPollForMaster, f.m_Source);
    } else if (f.m_Destination == s->TS || f.m_Destination == MSTP_Broadcast) {
      // IDLE -> IDLE: a frame for us or for everyone goes up.
      Deliver(s, true);
    }
    // IDLE -> IDLE: frames for other stations are ignored.
    MSTP_ClearReceived(s);
    return;
  }
  if (silence > MSTP_Tno_token_us) {
    // IDLE -> NO_TOKEN: the token is lost; count traffic afresh from here.
    s->EventCount = 0;
    SetState(s, MSTPMaster_NO_TOKEN);
  }
}

void MSTPMaster_Work_UseToken(MSTPStation* s, uint64_t) {
  MSTPFrame f;
  f.m_Type = MSTPFrame_DataNotExpectingReply;
  f.m_Source = s->TS;
  f.m_Destination = MSTP_Broadcast;
  f.m_Length = 0;
  const int r = s->m_NextFrame ? s->m_NextFrame(s->m_HookContext, &f, s->m_Now) : 0;
  if (r == MSTP_Provide_Send || r == MSTP_Provide_SendAwaitReply) {
    MSTP_SendFrame(s, &f);
    ++s->FrameCount;
    // USE_TOKEN -> DONE_WITH_TOKEN (no reply expected) or WAIT_FOR_REPLY.
    SetState(s, r == MSTP_Provide_Send ? MSTPMaster_DONE_WITH_TOKEN : MSTPMaster_WAIT_FOR_REPLY);
    return;
  }
  // USE_TOKEN -> DONE_WITH_TOKEN: nothing to send.
  s->FrameCount = MSTP_Nmax_info_frames;
  SetState(s, MSTPMaster_DONE_WITH_TOKEN);
}

void MSTPMaster_Work_WaitForReply(MSTPStation* s, uint64_t silence) {
  if (s->m_ReceivedFrame) {
    const MSTPFrame& f = s->m_Rx;
    if (f.m_Destination == s->TS) {
      const uint32_t t = f.m_Type;
      if (t == MSTPFrame_TestResponse || t == MSTPFrame_DataNotExpectingReply || t >= 8) {
        // WAIT_FOR_REPLY -> DONE_WITH_TOKEN: the reply goes up.
        Deliver(s, false);
        SetState(s, MSTPMaster_DONE_WITH_TOKEN);
      } else if (t == MSTPFrame_ReplyPostponed) {
        // WAIT_FOR_REPLY -> DONE_WITH_TOKEN: the answer comes later.
        SetState(s, MSTPMaster_DONE_WITH_TOKEN);
      } else {
        // WAIT_FOR_REPLY -> IDLE: an unexpected frame type.
        SetState(s, MSTPMaster_IDLE);
      }
    } else {
      // WAIT_FOR_REPLY -> IDLE: a frame for another station; someone else holds the line.
      SetState(s, MSTPMaster_IDLE);
    }
    MSTP_ClearReceived(s);
    return;
  }
  if (silence >= MSTP_Treply_timeout_us) {
    // WAIT_FOR_REPLY -> DONE_WITH_TOKEN: no reply.
    s->FrameCount = MSTP_Nmax_info_frames;
    SetState(s, MSTPMaster_DONE_WITH_TOKEN);
  }
}

void MSTPMaster_Work_DoneWithToken(MSTPStation* s, uint64_t) {
  if (s->FrameCount < MSTP_Nmax_info_frames) {
    // DONE_WITH_TOKEN -> USE_TOKEN: more frames may be sent.
    SetState(s, MSTPMaster_USE_TOKEN);
    return;
  }
  if (s->TokenCount < MSTP_Npoll) {
    if (s->SoleMaster) {
      // DONE_WITH_TOKEN -> USE_TOKEN: alone on the line, keep the token.
      s->FrameCount = 0;
      ++s->TokenCount;
      SetState(s, MSTPMaster_USE_TOKEN);
    } else {
      // DONE_WITH_TOKEN -> PASS_TOKEN: pass it on.
      ++s->TokenCount;
      SendControl(s, MSTPFrame_Token, s->NS);
      s->RetryCount = 0;
      s->EventCount = 0;
      SetState(s, MSTPMaster_PASS_TOKEN);
    }
    return;
  }
  if (NextAddress(s->PS) != s->NS) {
    // DONE_WITH_TOKEN -> POLL_FOR_MASTER: maintenance poll of the next gap address.
    s->PS = NextAddress(s->PS);
    SendControl(s, MSTPFrame_PollForMaster, s->PS);
    s->RetryCount = 0;
    SetState(s, MSTPMaster_POLL_FOR_MASTER);
  } else if (!s->SoleMaster) {
    // DONE_WITH_TOKEN -> PASS_TOKEN: the gap is polled; pass the token.
    s->PS = s->TS;
    SendControl(s, MSTPFrame_Token, s->NS);
    s->TokenCount = s->RetryCount = 0;
    s->EventCount = 0;
    SetState(s, MSTPMaster_PASS_TOKEN);
  } else {
    // DONE_WITH_TOKEN -> POLL_FOR_MASTER: a sole master looks around again.
    PollFrom(s, NextAddress(s->NS));
  }
}

void MSTPMaster_Work_PassToken(MSTPStation* s, uint64_t silence) {
  if (silence < MSTP_Tusage_timeout_us) {
    // PASS_TOKEN -> IDLE: the successor is using the token.
    if (s->EventCount > MSTP_Nmin_octets) SetState(s, MSTPMaster_IDLE);
    return;
  }
  if (s->RetryCount < MSTP_Nretry_token) {
    // PASS_TOKEN -> PASS_TOKEN: once more.
    ++s->RetryCount;
    SendControl(s, MSTPFrame_Token, s->NS);
    s->EventCount = 0;
    return;
  }
  // PASS_TOKEN -> POLL_FOR_MASTER: the successor is gone; look for another after it.
  PollFrom(s, NextAddress(s->NS));
}

namespace {

// NO_TOKEN: our slot begins this long after the start of each round of slots. Slots repeat
// after all 128 have passed, so a station whose slot went by unused (a late pass) still
// generates the token on a silent line.
constexpr uint64_t kSlotRound = MSTP_Tslot_us * kAddresses;
uint64_t SlotStart(const MSTPStation* s) { return MSTP_Tno_token_us + MSTP_Tslot_us * s->TS; }
uint64_t OurSlotOffset(const MSTPStation* s) { return MSTP_Tslot_us * s->TS; }
// Where in the round of slots a silence of at least Tno_token falls.
uint64_t RoundOffset(uint64_t silence) { return (silence - MSTP_Tno_token_us) % kSlotRound; }
bool InOurSlot(const MSTPStation* s, uint64_t silence) {
  const uint64_t offset = RoundOffset(silence);
  return offset >= OurSlotOffset(s) && offset < OurSlotOffset(s) + MSTP_Tslot_us;
}

}  // namespace

void MSTPMaster_Work_NoToken(MSTPStation* s, uint64_t silence) {
  if (silence < SlotStart(s)) {
    // NO_TOKEN -> IDLE: someone else is on the line.
    if (s->EventCount > MSTP_Nmin_octets) SetState(s, MSTPMaster_IDLE);
    return;
  }
  if (!InOurSlot(s, silence)) return;
  // NO_TOKEN -> POLL_FOR_MASTER: our slot; generate the token by polling for a successor.
  PollFrom(s, NextAddress(s->TS));
}

void MSTPMaster_Work_PollForMaster(MSTPStation* s, uint64_t silence) {
  if (s->m_ReceivedFrame) {
    const MSTPFrame& f = s->m_Rx;
    if (f.m_Type == MSTPFrame_ReplyToPollForMaster && f.m_Destination == s->TS && f.m_Source == s->PS &&
        f.m_Source <= MSTP_Nmax_master) {
      // POLL_FOR_MASTER -> PASS_TOKEN: the polled station answered; it is the successor.
      if (s->SoleMaster) wrintf("Multi\r\n");
      s->SoleMaster = 0;
      s->NS = f.m_Source;
      s->EventCount = 0;
      SendControl(s, MSTPFrame_Token, s->NS);
      s->PS = s->TS;
      s->TokenCount = s->RetryCount = 0;
      SetState(s, MSTPMaster_PASS_TOKEN);
    } else {
      // POLL_FOR_MASTER -> IDLE: some other frame (a reply from anyone but the polled
      // station included); another station is active.
      SetState(s, MSTPMaster_IDLE);
    }
    MSTP_ClearReceived(s);
    return;
  }
  if (silence <= MSTP_Tusage_timeout_us) return;
  if (s->SoleMaster) {
    // POLL_FOR_MASTER -> USE_TOKEN: nobody answered a sole master's poll.
    s->FrameCount = 0;
    SetState(s, MSTPMaster_USE_TOKEN);
  } else if (s->NS != s->TS) {
    // POLL_FOR_MASTER -> PASS_TOKEN: nobody answered; the known successor gets the token.
    s->EventCount = 0;
    SendControl(s, MSTPFrame_Token, s->NS);
    s->RetryCount = 0;
    SetState(s, MSTPMaster_PASS_TOKEN);
  } else if (NextAddress(s->PS) == s->TS) {
    // POLL_FOR_MASTER -> USE_TOKEN: every other address was polled; we are alone.
    wrintf("Sole\r\n");
    s->SoleMaster = 1;
    s->FrameCount = 0;
    SetState(s, MSTPMaster_USE_TOKEN);
  } else {
    // POLL_FOR_MASTER -> POLL_FOR_MASTER: try the next address.
    s->PS = NextAddress(s->PS);
    SendControl(s, MSTPFrame_PollForMaster, s->PS);
    s->RetryCount = 0;
  }
}

void MSTPMaster_Work(MSTPStation* s, uint64_t now) {
  s->m_Now = now;
  const uint64_t silence = MSTP_SilenceTimer(s, now);
  switch (s->m_MasterState) {
    case MSTPMaster_IDLE: MSTPMaster_Work_Idle(s, silence); break;
    case MSTPMaster_USE_TOKEN: MSTPMaster_Work_UseToken(s, silence); break;
    case MSTPMaster_WAIT_FOR_REPLY: MSTPMaster_Work_WaitForReply(s, silence); break;
    case MSTPMaster_DONE_WITH_TOKEN: MSTPMaster_Work_DoneWithToken(s, silence); break;
    case MSTPMaster_PASS_TOKEN: MSTPMaster_Work_PassToken(s, silence); break;
    case MSTPMaster_NO_TOKEN: MSTPMaster_Work_NoToken(s, silence); break;
    case MSTPMaster_POLL_FOR_MASTER: MSTPMaster_Work_PollForMaster(s, silence); break;
    default: SetState(s, MSTPMaster_IDLE); break;  // never reached by the machine itself
  }
}

int MSTP_Step(MSTPStation* s, uint64_t now) {
  s->m_Now = now;
  if (s->m_Inert) return 0;
  int rc = 0;
  if (!s->m_ReceivedFrame) {
    if (MSTP_Receive(s, now) < 0 && s->m_ReadErrors >= MSTP_ReadErrorsBeforeReopen) rc = -1;
    if (s->m_ReceivedFrame && s->m_Dynamic && MSTP_DynamicWork(s, &s->m_Rx, 1, now) == 1)
      MSTP_ClearReceived(s);  // a back-off runs: the frame is not ours to act on
  }
  MSTPMaster_Work(s, now);
  MSTP_TransmitWork(s, now);
  return rc;
}

// ---- Deadlines ------------------------------------------------------------------------

namespace {

// When the master state's time-out ends (each as its state's step compares the silence).
uint64_t MasterDeadline(const MSTPStation* s) {
  const uint64_t from = s->m_LastActivity;
  switch (s->m_MasterState) {
    case MSTPMaster_IDLE: return from + MSTP_Tno_token_us + 1;
    case MSTPMaster_WAIT_FOR_REPLY: return from + MSTP_Treply_timeout_us;
    case MSTPMaster_PASS_TOKEN: return from + MSTP_Tusage_timeout_us;
    case MSTPMaster_POLL_FOR_MASTER: return from + MSTP_Tusage_timeout_us + 1;
    case MSTPMaster_NO_TOKEN: {
      const uint64_t silence = MSTP_SilenceTimer(s, s->m_Now);
      if (silence < SlotStart(s)) return from + SlotStart(s);
      if (InOurSlot(s, silence)) return s->m_Now;
      const uint64_t offset = RoundOffset(silence), ours = OurSlotOffset(s);
      return s->m_Now + (offset < ours ? ours - offset : kSlotRound - offset + ours);
    }
    default: return s->m_Now;  // USE_TOKEN and DONE_WITH_TOKEN move on at the next step
  }
}

uint64_t Earliest(uint64_t a, uint64_t b) { return a == 0 ? b : (b == 0 || a < b ? a : b); }

}  // namespace

uint64_t MSTP_NextDeadline(const MSTPStation* s) {
  if (s->m_Inert) return 0;
  uint64_t at = MasterDeadline(s);
  if (s->m_TxHead < s->m_TxCount) {
    // Queued bytes go at the turnaround's end; a carrier that took nothing since is retried
    // by the ordinary passes and given up at the stall limit.
    const uint64_t turnaround = s->m_LastByteTime + s->m_TurnaroundUs;
    at = Earliest(at, turnaround > s->m_Now ? turnaround : s->m_TxLastProgress + MSTP_TxStallUs + 1);
  }
  if (s->m_ReceiveState != MSTPReceive_IDLE) at = Earliest(at, s->m_LastByteTime + MSTP_Tframe_abort_us + 1);
  if (s->m_BackoffDeadline) at = Earliest(at, s->m_BackoffDeadline);
  return at;
}
