// Network layer: header encoding byte for byte, decoding and its error codes, the size
// budget, and the identifier dialogue with the peer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dide/network.hpp"
#include "foundation/comid.hpp"
#include "tests/support/dide_lines.hpp"
#include "tests/support/log_capture.hpp"

using dide_test::Bytes;
using dide_test::FromHex;
using dide_test::ToHex;

namespace {

// Counts the places where the text occurs, moving on by one character after a hit, so overlapping
// hits count too. The tests mostly compare the result with 1, which catches a log line written
// twice as well as one not written.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The upper layer above the network: supplies one prepared message and records what it
// is handed.
struct Upper {
  ComMessage m_Template{};
  Bytes m_Body;
  // 1 means that a message was supplied; UpperNext returns other values unchanged and leaves the
  // message alone.
  int m_NextResult = 1;
  int m_NextCalls = 0;
  int m_ReceivedResult = 1;
  std::vector<ComMessage> m_Received;  // header fields only
  // Kept beside m_Received at the same index, because ComMessage_Set does not copy a body.
  std::vector<Bytes> m_ReceivedBodies;
};

// Plays the sending side. The call is counted before the result is looked at, so tests can tell
// "not asked" from "asked, but had nothing". Copying the template also overwrites the proto the
// network had put into the message. A body that does not fit gives -100, a code of this helper and
// not of the network.
int UpperNext(void* c, ComMessage* m, uint64_t) {
  auto* u = static_cast<Upper*>(c);
  u->m_NextCalls++;
  if (u->m_NextResult != 1) return u->m_NextResult;
  ComMessage_Set(m, &u->m_Template);
  if (!u->m_Body.empty() && Buffer_AddBuffer(&m->body, u->m_Body.data(), static_cast<uint32_t>(u->m_Body.size())) != 0)
    return -100;
  return 1;
}

// Plays the receiving side. Time is copied by hand because ComMessage_Set leaves it out. The body
// is taken from the read position for the bytes left, so it holds what remains after the header
// was decoded, and it is copied because the message points into the frame buffer of the test.
int UpperReceived(void* c, ComMessage* m, uint64_t) {
  auto* u = static_cast<Upper*>(c);
  ComMessage copy{};
  ComMessage_Set(&copy, m);
  copy.time = m->time;
  u->m_Received.push_back(copy);
  u->m_ReceivedBodies.emplace_back(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_BytesLeft);
  return u->m_ReceivedResult;
}

// Holds one network object between a simulated upper layer and a simulated link. Send offers an
// empty link body and returns the bytes the network put there, having fetched a message through
// UpperNext. Receive hands in a frame, which reaches UpperReceived after decoding. The buffers are
// members so that the body pointers in m_LastSent and m_LastReceived outlive the call.
class dIdeNetworkTest : public testing::Test {
 protected:
  void SetUp() override {
    const ComValue noNetwork{};
    const ComID noDevice{};
    // The identity is set without naming a network object, so it is shared between tests.
    // Resetting it to empty values before Initialize keeps an identity configured by another
    // fixture out of this one.
    dIdeNetwork_SetDeviceIdentity(&noNetwork, &noDevice);
    LogCapture_Start();
    dIdeNetwork_Initialize(&m_Net);
    m_InitLog = LogCapture_Stop();
    ComMessage_FuncOut_Bind(&m_Net.m_FuncOut, &m_Upper, UpperNext, UpperReceived);
  }

  // One send opportunity with a link body of `capacity` bytes. Empty when nothing was built.
  Bytes Send(uint64_t now, uint32_t capacity = 500, int* result = nullptr) {
    // The filler is not zero, so a byte that is counted but never written shows up as ee in the
    // comparison.
    m_Store.assign(capacity, 0xEE);
    ComMessage link{};
    link.proto = ComMessage_ProtoType_DIDE;
    // The last argument is the number of bytes already in use. Here it is 0, so the network starts
    // writing at the front; Receive passes the full length instead, so the whole frame is there to
    // be read.
    Buffer_Attach(&link.body, m_Store.data(), capacity, 0);
    int r = dIdeNetwork_NextMessage(&m_Net, &link, now);
    if (result) *result = r;
    m_LastSent = link;
    if (r != 1) return {};
    return Bytes(m_Store.begin(), m_Store.begin() + link.body.m_DataSize);
  }

  int Receive(const Bytes& frameBody, uint64_t now = 0) {
    // The frame is copied into the fixture first because the message refers to this memory and
    // does not own it. A caller may therefore pass a temporary.
    m_In = frameBody;
    ComMessage m{};
    m.state = ComMessage_State_RECEIVED;
    Buffer_Attach(&m.body, m_In.data(), static_cast<uint32_t>(m_In.size()), static_cast<uint32_t>(m_In.size()));
    int r = dIdeNetwork_MessageReceived(&m_Net, &m, now);
    m_LastReceived = m;
    return r;
  }

  dIdeNetwork m_Net{};
  Upper m_Upper;
  std::string m_InitLog;
  std::vector<uint8_t> m_Store;
  Bytes m_In;
  ComMessage m_LastSent{};
  ComMessage m_LastReceived{};
};

// ---- Encoding -----------------------------------------------------------------------------

void SetUuid(ComValue* v, const char* hex16) {
  Bytes b = FromHex(hex16);
  // The setter receives no length, so the hex text has to spell out exactly 16 bytes.
  ComValue_SetUUID(v, b.data());
}

TEST_F(dIdeNetworkTest, HeaderVectors) {
  // State 0 means that no identifier exchange is pending. In other states the network sends its
  // own service messages first and the upper layer's message would not appear on the wire.
  m_Net.m_RequestState = 0;
  // A frame opens with seven fixed bytes: version, field flags, option bits, hops plus one, type,
  // proto and content. Values follow as a type byte and their data, numbers with the high byte
  // first. In 01 02 00 01 08 01 00 00 the flag 02 announces the sequence, which is present in
  // every vector, and the last 00 is its type, NONE.
  struct Case {
    const char* m_Name;
    void (*m_Fill)(ComMessage*);
    const char* m_Body;
    const char* m_Wire;
  } cases[] = {
      {"only a missing sequence",
       [](ComMessage* m) { m->type = ComMessage_Type_Request; m->proto = ComMessage_ProtoType_DIDE; },
       "", "01 02 00 01 08 01 00 00"},
      {"only a sequence",
       [](ComMessage* m) { m->type = ComMessage_Type_Request; m->proto = 1; ComValue_SetUInt64(&m->sequence, 0); },
       "aa", "01 02 00 01 08 01 00 04 00 00 00 00 00 00 00 00 aa"},
      {"method sets bit 7",
       [](ComMessage* m) {
         m->type = ComMessage_Type_Ack; m->proto = 1; m->content = ComMessage_Content_STRING;
         // The flags are 0x02 for the sequence plus 0x80 for the method, hence 82. The text goes
         // out as type 0c, its characters and a closing zero.
         ComValue_SetUInt64(&m->sequence, 0x0102030405060708ull); ComMessage_SetMethodString(m, "Get");
       },
       "", "01 82 00 01 06 01 01 04 01 02 03 04 05 06 07 08 0c 47 65 74 00"},
      {"hops 3 goes out as 4",
       [](ComMessage* m) { m->type = ComMessage_Type_UnAck; m->hops = 3; },
       "", "01 02 00 04 05 00 00 00"},
      {"every field",
       [](ComMessage* m) {
         // With the seven optional fields set, the flag byte is ff. On the wire id stands before
         // the sequence and the others after it, so the 02 12 34 of the id directly follows the
         // content byte.
         m->type = ComMessage_Type_Response; m->proto = 1; m->content = ComMessage_Content_JSON;
         ComValue_SetUInt16(&m->id, 0x1234);
         ComValue_SetUInt64(&m->sequence, 5);
         SetUuid(&m->network, "00112233445566778899aabbccddeeff");
         ComValue_SetUInt8(&m->src, 0x21);
         ComValue_SetUInt32(&m->dst, 0xA0B0C0D0u);
         ComValue_SetString(&m->function, "Alarms", 0);
         ComValue_SetInt8(&m->channel, -1);
         ComMessage_SetMethodString(m, "Get");
       },
       "7b 7d",
       "01 ff 00 01 09 01 02 02 12 34 04 00 00 00 00 00 00 00 05 0e 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff "
       "01 21 03 a0 b0 c0 d0 0c 41 6c 61 72 6d 73 00 05 ff 0c 47 65 74 00 7b 7d"},
      {"segment",
       [](ComMessage* m) {
         // A segment sets option bit 1. After its id come the address and then the size, four
         // bytes each: 0x100 gives 00 00 01 00 and 0x1000 gives 00 00 10 00.
         m->type = ComMessage_Type_SegmentRequest; ComValue_SetUInt8(&m->segment.id, 9);
         m->segment.address = 0x100; m->segment.size = 0x1000;
       },
       "", "01 02 01 01 0b 00 00 00 01 09 00 00 01 00 00 00 10 00"},
      {"highSpeed",
       [](ComMessage* m) { m->type = ComMessage_Type_Service; m->highSpeed = 1; },
       "", "01 02 02 01 01 00 00 00"},
      {"cryptography: signed and AES",
       [](ComMessage* m) { m->cryptography.RSA_Signed = 1; m->cryptography.AES_Encrypted = 1; },
       "", "01 02 04 01 00 00 00 00 01 05"},
      {"cryptography: RSA encrypted; the receive-side flags do not travel",
       [](ComMessage* m) {
         // Cryptography sets option bit 4 and adds a version byte and a bit byte, where signed is
         // 1, RSA encrypted 2 and AES encrypted 4. Of the three flags set here just RSA_Encrypted
         // has a bit, so the byte is 02.
         m->cryptography.RSA_Encrypted = 1; m->cryptography.RSA_Validated = 1; m->cryptography.AES_Decrypted = 1;
       },
       "", "01 02 04 01 00 00 00 00 01 02"},
      {"received-side flags alone are no cryptography",
       [](ComMessage* m) { m->cryptography.RSA_Decrypted = 1; m->cryptography.RSA_Validated = 1; },
       "", "01 02 00 01 00 00 00 00"},
      {"all options, segment before cryptography",
       [](ComMessage* m) {
         m->highSpeed = 1; ComValue_SetUInt16(&m->segment.id, 2); m->segment.address = 1; m->segment.size = 2;
         m->cryptography.RSA_Signed = 1; m->cryptography.RSA_Encrypted = 1; m->cryptography.AES_Encrypted = 1;
       },
       "", "01 02 07 01 00 00 00 00 02 00 02 00 00 00 01 00 00 00 02 01 07"},
      {"IP travels as its type byte, BUFFER with its count",
       [](ComMessage* m) {
         // The destination shrinks to the single byte 11, without the address, while the buffer
         // becomes 0d, its count 02 and its bytes. The flags are 0x02 + 0x10 + 0x20 = 0x32.
         ComValue_SetIP(&m->dst, 10, 0, 0, 1);
         uint8_t b[2] = {0xAA, 0xBB};
         ComValue_SetBuffer(&m->function, b, 2);
       },
       "", "01 32 00 01 00 00 00 00 11 0d 02 aa bb"},
      {"a STRING of 128 characters goes out as 127",
       [](ComMessage* m) { ComMessage_SetMethodString(m, std::string(128, 'x').c_str()); },
       "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_Name);
    // The template is cleared for each case, or fields set by an earlier one would still be there
    // and change the flags.
    m_Upper.m_Template = ComMessage{};
    c.m_Fill(&m_Upper.m_Template);
    m_Upper.m_Body = FromHex(c.m_Body);
    Bytes wire = Send(100);
    // A null wire text marks the long string case, whose expectation is built here: nine bytes up
    // to and including the type 0c, 127 characters and the closing zero, 137 bytes in total.
    if (c.m_Wire != nullptr) {
      EXPECT_EQ(ToHex(wire), c.m_Wire);
    } else {
      Bytes expect = FromHex("01 82 00 01 00 00 00 00 0c");
      expect.insert(expect.end(), 127, 'x');
      expect.push_back(0);
      EXPECT_EQ(ToHex(wire), ToHex(expect));
    }
  }
}

// Every combination of the optional fields and of the three options, composed from the
// encodings of each field written out by hand.
TEST_F(dIdeNetworkTest, EveryCombinationEncodesAndDecodes) {
  m_Net.m_RequestState = 0;
  // Ties a message field to a function that fills it and to the bytes it must produce, so that a
  // mask bit can switch all three together.
  struct Field {
    ComValue ComMessage::*m_Member;
    void (*m_Set)(ComValue*);
    const char* m_Wire;
  };
  const Field fields[] = {
      {&ComMessage::id, [](ComValue* v) { ComValue_SetUInt16(v, 0x1234); }, "02 12 34"},
      {&ComMessage::network, [](ComValue* v) { SetUuid(v, "00112233445566778899aabbccddeeff"); },
       "0e 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"},
      {&ComMessage::src, [](ComValue* v) { ComValue_SetUInt8(v, 0x21); }, "01 21"},
      {&ComMessage::dst, [](ComValue* v) { ComValue_SetUInt32(v, 0xA0B0C0D0u); }, "03 a0 b0 c0 d0"},
      {&ComMessage::function, [](ComValue* v) { ComValue_SetString(v, "Alarms", 0); }, "0c 41 6c 61 72 6d 73 00"},
      {&ComMessage::channel, [](ComValue* v) { ComValue_SetInt8(v, -1); }, "05 ff"},
      {&ComMessage::method, [](ComValue* v) { ComValue_SetString(v, "Get", 0); }, "0c 47 65 74 00"},
  };
  // Runs parallel to the table above, so both must keep the same order. 0x02 is left out because
  // it belongs to the sequence, which is set in every round. Mask 5 picks id and src and gives
  // 0x02 + 0x01 + 0x08 = 0x0b.
  const uint8_t flagBits[] = {0x01, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
  const char* sequenceWire = "04 01 02 03 04 05 06 07 08";
  const char* segmentWire = "01 09 00 00 01 00 00 00 10 00";
  const char* cryptoWire = "01 05";
  int checked = 0;
  for (unsigned mask = 0; mask < 128; ++mask) {
    for (unsigned opts = 0; opts < 8; ++opts) {
      SCOPED_TRACE("fields " + std::to_string(mask) + " options " + std::to_string(opts));
      ComMessage& t = m_Upper.m_Template;
      t = ComMessage{};
      t.type = ComMessage_Type_Request;
      t.proto = ComMessage_ProtoType_DIDE;
      t.content = ComMessage_Content_JSON;
      t.hops = 1;
      ComValue_SetUInt64(&t.sequence, 0x0102030405060708ull);
      uint8_t flags = 0x02;
      std::string fieldWire;
      for (unsigned i = 0; i < 7; ++i) {
        if (!(mask & (1u << i))) continue;
        fields[i].m_Set(&(t.*fields[i].m_Member));
        flags |= flagBits[i];
      }
      // Wire order: id, sequence, network, src, dst, function, channel, method.
      if (mask & 1u) fieldWire += std::string(fields[0].m_Wire) + " ";
      fieldWire += std::string(sequenceWire) + " ";
      for (unsigned i = 1; i < 7; ++i)
        if (mask & (1u << i)) fieldWire += std::string(fields[i].m_Wire) + " ";
      // The bits of opts have the same values as the option byte: 1 for the segment, 2 for
      // highSpeed and 4 for cryptography. That is why opts can be printed into the header
      // unchanged further down.
      if (opts & 1u) {
        ComValue_SetUInt8(&t.segment.id, 9);
        t.segment.address = 0x100;
        t.segment.size = 0x1000;
        fieldWire += std::string(segmentWire) + " ";
      }
      if (opts & 2u) t.highSpeed = 1;
      if (opts & 4u) {
        t.cryptography.RSA_Signed = 1;
        t.cryptography.AES_Encrypted = 1;
        fieldWire += std::string(cryptoWire) + " ";
      }
      m_Upper.m_Body = FromHex("c0 ff ee");
      char fixed[64];
      std::snprintf(fixed, sizeof(fixed), "01 %02x %02x 02 08 01 02 ", flags, opts);
      Bytes expect = FromHex(std::string(fixed) + fieldWire + "c0 ff ee");

      // The size budget counts the header exactly as it is written.
      ComMessage probe{};
      // The question is put to a copy because GetMaxSize may write to the message it is given; it
      // fills in a sequence where none is set.
      ComMessage_Set(&probe, &t);
      // The expected frame less its three body bytes is the header length. With no optional field
      // and no option that is 7 fixed bytes plus 9 for the sequence, which leaves 484 of 500.
      EXPECT_EQ(dIdeNetwork_GetMaxSize(&m_Net, &probe), 500 - static_cast<int>(expect.size() - 3));

      Bytes wire = Send(10);
      ASSERT_EQ(ToHex(wire), ToHex(expect));

      // Earlier rounds are dropped so that index 0 is the message of this round.
      m_Upper.m_Received.clear();
      m_Upper.m_ReceivedBodies.clear();
      ASSERT_EQ(Receive(wire, 77), 1);
      ASSERT_EQ(m_Upper.m_Received.size(), 1u);
      const ComMessage& r = m_Upper.m_Received[0];
      for (auto f : {&ComMessage::id, &ComMessage::sequence, &ComMessage::network, &ComMessage::src, &ComMessage::dst,
                     &ComMessage::function, &ComMessage::channel, &ComMessage::method}) {
        EXPECT_EQ(ComValue_Compare(&(r.*f), &(t.*f)), 0);
        // The type is checked as well as the value, so a number that came back in a different
        // width cannot pass, however Compare treats it.
        EXPECT_EQ((r.*f).m_Type, (t.*f).m_Type);
      }
      EXPECT_EQ(ComValue_Compare(&r.segment.id, &t.segment.id), 0);
      EXPECT_EQ(r.segment.address, t.segment.address);
      EXPECT_EQ(r.segment.size, t.segment.size);
      EXPECT_EQ(r.highSpeed, t.highSpeed);
      EXPECT_EQ(r.cryptography.RSA_Signed, t.cryptography.RSA_Signed);
      EXPECT_EQ(r.cryptography.AES_Encrypted, t.cryptography.AES_Encrypted);
      EXPECT_EQ(r.cryptography.RSA_Encrypted, 0);
      // The count went up from 1 to 2 when the frame was built. The receiver takes the byte as it
      // stands and does not add to it again.
      EXPECT_EQ(r.hops, 2);
      EXPECT_EQ(r.type, t.type);
      EXPECT_EQ(r.proto, t.proto);
      EXPECT_EQ(r.content, t.content);
      EXPECT_EQ(r.time, 77u);
      EXPECT_EQ(m_Upper.m_ReceivedBodies[0], FromHex("c0 ff ee"));
      ++checked;
    }
  }
  // 128 field masks times 8 option sets. The total proves that the loops ran to their end.
  EXPECT_EQ(checked, 1024);
}

// Hops goes out one higher than it is stored, in the fourth byte, and stops at 255. A plain byte
// increment would turn 255 into 0, and a message that had travelled far would look as if it had
// just started.
TEST_F(dIdeNetworkTest, HopsSaturateInsteadOfWrapping) {
  m_Net.m_RequestState = 0;
  struct Case {
    uint8_t m_Hops, m_Wire;
  } cases[] = {{0, 1}, {3, 4}, {254, 255}, {255, 255}};
  for (const Case& c : cases) {
    m_Upper.m_Template = ComMessage{};
    m_Upper.m_Template.hops = c.m_Hops;
    Bytes wire = Send(0);
    ASSERT_GE(wire.size(), 4u);
    EXPECT_EQ(wire[3], c.m_Wire) << int(c.m_Hops);
  }
}

TEST_F(dIdeNetworkTest, FieldThatDoesNotFitIsNamedInTheLog) {
  m_Net.m_RequestState = 0;
  ComMessage& t = m_Upper.m_Template;
  t = ComMessage{};
  ComValue_SetUInt16(&t.id, 1);                       // 3 bytes
  ComValue_SetUInt64(&t.sequence, 2);                 // 9
  ComValue_SetUInt8(&t.network, 3);                   // 2
  ComValue_SetUInt8(&t.src, 4);                       // 2
  ComValue_SetUInt8(&t.dst, 5);                       // 2
  ComValue_SetString(&t.function, "F", 0);            // 3
  ComValue_SetUInt8(&t.channel, 6);                   // 2
  ComValue_SetString(&t.method, "M", 0);              // 3
  ComValue_SetUInt8(&t.segment.id, 7);                // 2
  t.segment.address = 8;                              // 4
  t.segment.size = 9;                                 // 4
  t.cryptography.RSA_Signed = 1;                      // 1 + 1
  // Each capacity ends exactly where the named field begins: 7 covers the fixed bytes, 7 + 3 = 10
  // adds the id, 10 + 9 = 19 the sequence, and so on up to 44, which lacks just the cryptography
  // bits. The codes do not follow the wire order; network is -3 and src is -6, so they must be
  // matched by field.
  struct Case {
    uint32_t m_Capacity;
    const char* m_Line;
    int m_Code;
  } cases[] = {
      {7, "dIdeNetwork_BuildMessage.ComMessage_WriteValue.id: -1\r\n", -1},
      {10, "dIdeNetwork_BuildMessage.ComMessage_WriteValue.sequence: -2\r\n", -2},
      {19, "dIdeNetwork_BuildMessage.ComMessage_WriteValue.network: -3\r\n", -3},
      {21, "dIdeNetwork_BuildMessage.ComMessage_WriteValue.src: -6\r\n", -6},
      {23, "dIdeNetwork_BuildMessage.ComMessage_WriteValue.dst: -7\r\n", -7},
      {25, "dIdeNetwork_BuildMessage.ComMessage_WriteValue.function: -4\r\n", -4},
      {28, "dIdeNetwork_BuildMessage.ComMessage_WriteValue.channel: -5\r\n", -5},
      {30, "dIdeNetwork_BuildMessage.ComMessage_WriteValue.method: -8\r\n", -8},
      {33, "dIdeNetwork_BuildMessage.ComMessage_WriteValue.segment.id: -9\r\n", -9},
      {35, "dIdeNetwork_BuildMessage.ComMessage_WriteValue.segment.address: -10\r\n", -10},
      {39, "dIdeNetwork_BuildMessage.ComMessage_WriteValue.segment.size: -11\r\n", -11},
      {43, "dIdeNetwork_BuildMessage.ComMessage_WriteValue.cryptography.version: -12\r\n", -12},
      {44, "dIdeNetwork_BuildMessage.ComMessage_WriteValue.cryptographyBits: -13\r\n", -13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_Line);
    LogCapture_Start();
    int r = 0;
    Bytes wire = Send(0, c.m_Capacity, &r);
    std::string out = LogCapture_Stop();
    // A failed build is not passed to the caller as a negative code. NextMessage returns 0, the
    // same as for "nothing to send", and the code shows up in the log alone, once from the builder
    // and once from NextMessage.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Count(out, c.m_Line), 1);
    EXPECT_EQ(Count(out, "dIdeNetwork_NextMessage.dIdeNetwork_BuildMessage: " + std::to_string(c.m_Code) + "\r\n"), 1);
  }
  // With room for the whole header (45 bytes) it goes out.
  int r = 0;
  Bytes wire = Send(0, 45, &r);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(wire.size(), 45u);
}

TEST_F(dIdeNetworkTest, BodyThatDoesNotFitIsReported) {
  m_Net.m_RequestState = 0;
  m_Upper.m_Template = ComMessage{};
  ComValue_SetUInt64(&m_Upper.m_Template.sequence, 1);
  m_Upper.m_Body = Bytes(485, 0x33);  // 16 header bytes + 485 = 501
  LogCapture_Start();
  int r = 0;
  Send(0, 500, &r);
  std::string out = LogCapture_Stop();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(Count(out, "\r\n-----------dIdeNetwork_BuildMessage-------------\r\n"), 1);
  // The header is already in the link body when the body is refused, so the dump reports its 16
  // bytes as used.
  EXPECT_EQ(Count(out, "_Dst->buffer.m_DataSize: 16\r\n"), 1);
  EXPECT_EQ(Count(out, "dIdeNetwork_BuildMessage.Buffer_AddBuffer._Src->buffer.m_Data: -14\r\n"), 1);
  EXPECT_EQ(Count(out, "dIdeNetwork_NextMessage.dIdeNetwork_BuildMessage: -14\r\n"), 1);
  // One byte less gives 16 + 484 = 500, which must go out. The limit is therefore the full
  // capacity and not one below it.
  m_Upper.m_Body.pop_back();
  Bytes wire = Send(0, 500, &r);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(wire.size(), 500u);
}

TEST_F(dIdeNetworkTest, UpperNextResults) {
  m_Net.m_RequestState = 0;
  struct Case {
    int m_Result;
    int m_Return;
    bool m_Logged;
  } cases[] = {{1, 1, false}, {0, 0, false}, {-5, 0, true}, {2, 0, true}};
  for (const Case& c : cases) {
    m_Upper.m_NextResult = c.m_Result;
    LogCapture_Start();
    int r = 0;
    Send(0, 500, &r);
    std::string out = LogCapture_Stop();
    EXPECT_EQ(r, c.m_Return) << c.m_Result;
    EXPECT_EQ(Count(out, "dIdeNetwork_NextMessage.m_FuncOut.next: " + std::to_string(c.m_Result) + "\r\n"),
              c.m_Logged ? 1 : 0);
  }
  m_Net.m_FuncOut.next = nullptr;
  // Starts at 5 so that the 0 checked below must come from the call.
  int r = 5;
  Send(0, 500, &r);
  EXPECT_EQ(r, 0);
}

TEST_F(dIdeNetworkTest, UpperMessageIsDideUnlessItSaysOtherwise) {
  m_Net.m_RequestState = 0;
  struct Sender {
    uint32_t m_Proto;
    bool m_SetProto;
  };
  for (Sender s : {Sender{0, false}, Sender{ComMessage_ProtoType_MODBUS, true}}) {
    // The network enters DIDE as proto before it asks, and a sender that stays silent keeps it.
    // UpperNext would hide this by copying its template over it, so a lambda is bound instead. It
    // points at the loop variable, so Send has to run within the same round.
    ComMessage_FuncOut_Bind(&m_Net.m_FuncOut, &s, [](void* c, ComMessage* m, uint64_t) {
      auto* k = static_cast<Sender*>(c);
      m->type = ComMessage_Type_Response;
      if (k->m_SetProto) m->proto = k->m_Proto;
      return 1;
    }, nullptr);
    Bytes wire = Send(0);
    ASSERT_EQ(wire.size(), 8u);
    EXPECT_EQ(wire[5], s.m_SetProto ? ComMessage_ProtoType_MODBUS : ComMessage_ProtoType_DIDE);
  }
}

// ---- Size budget --------------------------------------------------------------------------

TEST_F(dIdeNetworkTest, GetMaxSize) {
  ComMessage m{};
  // The 16 bytes are the seven fixed ones plus a UI64 sequence, one type byte and eight of data.
  // The sequence is counted although the message had none, because the call adds it.
  EXPECT_EQ(dIdeNetwork_GetMaxSize(&m_Net, &m), 500 - 16);
  EXPECT_EQ(m.sequence.m_Type, ComValue_Type_UI64);  // a missing sequence is given UI64 0
  EXPECT_EQ(m.sequence.m_Value.ui64, 0u);

  ComMessage s{};
  ComValue_SetUInt8(&s.sequence, 1);
  LogCapture_Start();
  // A UI8 sequence takes two bytes, so the header is 7 + 2 = 9. The short sequence is kept and
  // counted as it is; the call merely logs its data size.
  EXPECT_EQ(dIdeNetwork_GetMaxSize(&m_Net, &s), 500 - 9);
  std::string out = LogCapture_Stop();
  EXPECT_EQ(Count(out, "dIdeNetwork_GetHeaderSize: Sequence size is less than 8 bytes! (1)\r\n"), 1);

  struct Lower {
    int m_Size;
  } lower{100};
  // Once a lower layer is bound, its answer replaces the 500 used so far: 100 - 16 = 84. With a
  // size of 10 the result would be -6, and it is raised to 0.
  ComMessage_FuncIn_Bind(&m_Net.m_FuncIn, &lower, [](void* c, ComMessage*) { return static_cast<Lower*>(c)->m_Size; });
  EXPECT_EQ(dIdeNetwork_GetMaxSize(&m_Net, &m), 84);
  lower.m_Size = 10;
  EXPECT_EQ(dIdeNetwork_GetMaxSize(&m_Net, &m), 0);  // never below 0
}

// Filling a message to exactly the size the budget allows gives a 500-byte frame body,
// whatever the fields; one byte more does not fit.
TEST_F(dIdeNetworkTest, BudgetFillsTheFrameExactly) {
  m_Net.m_RequestState = 0;
  struct Case {
    const char* m_Name;
    void (*m_Fill)(ComMessage*);
  } cases[] = {
      {"nothing", [](ComMessage*) {}},
      {"BUFFER of 129 bytes", [](ComMessage* m) {
         // This case and the 128-character string below test that the budget counts what the
         // encoder writes, not what the value holds. Such a string, for instance, goes out with
         // 127 characters.
         uint8_t b[129];
         std::memset(b, 7, sizeof(b));
         ComValue_SetBuffer(&m->function, b, sizeof(b));
       }},
      {"IP destination", [](ComMessage* m) { ComValue_SetIP(&m->dst, 127, 0, 0, 1); }},
      {"STRING of 128 characters", [](ComMessage* m) { ComMessage_SetMethodString(m, std::string(128, 'q').c_str()); }},
      {"BOOL channel and DOUBLE id", [](ComMessage* m) { ComValue_SetBool(&m->channel, 1); ComValue_SetDouble(&m->id, 2.5); }},
      {"segment and cryptography", [](ComMessage* m) {
         ComValue_SetUInt64(&m->segment.id, 1); m->segment.size = 3; m->cryptography.AES_Encrypted = 1;
       }},
      {"MAC, E48ID, UUID", [](ComMessage* m) {
         uint8_t six[6] = {1, 2, 3, 4, 5, 6};
         ComValue_SetMAC(&m->src, six);
         ComValue_SetE48ID(&m->network, six);
         SetUuid(&m->function, "00112233445566778899aabbccddeeff");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_Name);
    m_Upper.m_Template = ComMessage{};
    c.m_Fill(&m_Upper.m_Template);
    // Asked on the message itself, as a sender does (it gains its UI64 0 sequence here).
    int budget = dIdeNetwork_GetMaxSize(&m_Net, &m_Upper.m_Template);
    // Has to hold before the cast below, which would turn a negative budget into an enormous body
    // size.
    ASSERT_GT(budget, 0);
    // For the case without fields this is 500 - 16 = 484 bytes, and header plus body come to
    // exactly 500.
    m_Upper.m_Body = Bytes(static_cast<size_t>(budget), 0x44);
    int r = 0;
    Bytes wire = Send(0, 500, &r);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(wire.size(), 500u);
    m_Upper.m_Body.push_back(0x44);
    LogCapture_Start();
    Send(0, 500, &r);
    LogCapture_Stop();
    EXPECT_EQ(r, 0);
  }
}

// ---- Decoding -----------------------------------------------------------------------------

TEST_F(dIdeNetworkTest, MalformedHeaders) {
  // The code tells at which step decoding ended, running from -1 near the start of the header to
  // -18 for the cryptography bits. In 01 03 00 01 08 01 00 02 12 the flag 03 announces an id of
  // type UI16, but one of its two bytes is there, so the result is -4. Values out of range have
  // codes of their own: content 03 gives -3 and the bit byte 08, outside 01 to 07, gives -18.
  struct Case {
    const char* m_Wire;
    int m_Code;
  } cases[] = {
      {"01", -1},
      {"01 02", -1},
      {"01 02 00", -2},
      {"01 02 00 01 08 01", -2},
      {"01 02 00 01 08 01 03 04 00 00 00 00 00 00 00 00", -3},
      {"01 02 00 01 08 01 ff 00", -3},
      {"01 03 00 01 08 01 00", -4},
      {"01 03 00 01 08 01 00 02 12", -4},
      {"01 02 00 01 08 01 00", -5},
      {"01 02 00 01 08 01 00 20", -5},
      {"01 06 00 01 08 01 00 00", -6},
      {"01 0a 00 01 08 01 00 00", -7},
      {"01 12 00 01 08 01 00 00", -8},
      {"01 22 00 01 08 01 00 00", -9},
      {"01 42 00 01 08 01 00 00 09", -10},
      {"01 82 00 01 08 01 00 00 0c 41 42", -11},
      {"01 02 01 01 08 01 00 00", -12},
      {"01 02 01 01 08 01 00 00 01 09 00 00 01", -13},
      {"01 02 01 01 08 01 00 00 01 09 00 00 01 00 00 00", -14},
      {"01 02 04 01 08 01 00 00", -15},
      {"01 02 04 01 08 01 00 00 02 05", -16},
      {"01 02 04 01 08 01 00 00 01", -17},
      {"01 02 04 01 08 01 00 00 01 08", -18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_Wire);
    LogCapture_Start();
    EXPECT_EQ(Receive(FromHex(c.m_Wire)), c.m_Code);
    std::string out = LogCapture_Stop();
    EXPECT_EQ(Count(out, "cryptographyBits error!\r\n"), c.m_Code == -18 ? 1 : 0);
  }
  // A frame that fails in the header must not reach the upper layer, not even with the fields
  // decoded up to that point.
  EXPECT_TRUE(m_Upper.m_Received.empty());
}

// Version 0 returns 0, not a negative code, and an empty body counts as version 0 because there is
// no byte to read. This differs from the malformed frames above, whose version was accepted.
TEST_F(dIdeNetworkTest, UnknownVersionIsNotConsumed) {
  struct Case {
    Bytes m_Wire;
    const char* m_Line;
  } cases[] = {
      {Bytes{}, "Unknown message version received: 0\r\n"},
      {FromHex("00 02 00 01 08 01 00 00"), "Unknown message version received: 0\r\n"},
  };
  for (const Case& c : cases) {
    LogCapture_Start();
    EXPECT_EQ(Receive(c.m_Wire), 0);
    std::string out = LogCapture_Stop();
    EXPECT_EQ(Count(out, c.m_Line), 1);
  }
  // A message without a body buffer at all.
  ComMessage m{};
  LogCapture_Start();
  EXPECT_EQ(dIdeNetwork_MessageReceived(&m_Net, &m, 0), 0);
  LogCapture_Stop();
  // Other version numbers are read with the same layout.
  EXPECT_EQ(Receive(FromHex("02 02 00 05 08 01 00 00 de ad")), 1);
  ASSERT_EQ(m_Upper.m_Received.size(), 1u);
  EXPECT_EQ(m_Upper.m_Received[0].hops, 5);
  EXPECT_EQ(m_Upper.m_ReceivedBodies[0], FromHex("de ad"));
}

TEST_F(dIdeNetworkTest, ReceivedFieldsReplaceWhatTheMessageHeld) {
  // The link's message may carry leftovers; absent fields and flags must come out cleared.
  m_In = FromHex("01 02 00 01 08 01 00 00");
  ComMessage m{};
  ComValue_SetUInt8(&m.id, 9);
  ComValue_SetUInt8(&m.segment.id, 9);
  m.segment.size = 5;
  m.segment.address = 6;
  // RSA_Validated and AES_Decrypted have no bit on the wire, so a frame cannot overwrite them. The
  // decoder has to clear them itself, or the upper layer would see results left from an earlier
  // message.
  m.cryptography = ComMessage_Cryptography{1, 1, 1, 1, 1, 1};
  std::memset(m.signer, 1, 16);
  m.highSpeed = 1;
  Buffer_Attach(&m.body, m_In.data(), static_cast<uint32_t>(m_In.size()), static_cast<uint32_t>(m_In.size()));
  EXPECT_EQ(dIdeNetwork_MessageReceived(&m_Net, &m, 42), 1);
  EXPECT_EQ(m.id.m_Type, ComValue_Type_NONE);
  EXPECT_EQ(m.segment.id.m_Type, ComValue_Type_NONE);
  // Size and address are reset although this frame has no segment option; leaving them would pair
  // old numbers with an empty segment id.
  EXPECT_EQ(m.segment.size, 0u);
  EXPECT_EQ(m.segment.address, 0u);
  EXPECT_EQ(m.cryptography.RSA_Validated, 0);
  EXPECT_EQ(m.cryptography.AES_Decrypted, 0);
  EXPECT_EQ(m.cryptography.RSA_Signed, 0);
  uint8_t zero[16] = {};
  EXPECT_EQ(std::memcmp(m.signer, zero, 16), 0);
  EXPECT_EQ(m.highSpeed, 0);
  EXPECT_EQ(m.time, 42u);
}

TEST_F(dIdeNetworkTest, CryptographyBits) {
  struct Case {
    // The bits are independent and add up: 0x05 is signed (1) plus AES encrypted (4). The byte is
    // appended after the cryptography version 01 that ends the frame below.
    uint8_t m_Bits;
    uint8_t m_Signed, m_RsaEnc, m_Aes;
  } cases[] = {{0x00, 0, 0, 0}, {0x01, 1, 0, 0}, {0x02, 0, 1, 0}, {0x04, 0, 0, 1}, {0x05, 1, 0, 1}, {0x07, 1, 1, 1}};
  for (const Case& c : cases) {
    m_Upper.m_Received.clear();
    Bytes wire = FromHex("01 02 04 01 08 01 00 00 01");
    wire.push_back(c.m_Bits);
    ASSERT_EQ(Receive(wire), 1) << int(c.m_Bits);
    const ComMessage& r = m_Upper.m_Received.at(0);
    EXPECT_EQ(r.cryptography.RSA_Signed, c.m_Signed);
    EXPECT_EQ(r.cryptography.RSA_Encrypted, c.m_RsaEnc);
    EXPECT_EQ(r.cryptography.AES_Encrypted, c.m_Aes);
  }
}

// The link hears 1 just when the upper layer answered 1; the other answers, negative ones
// included, become 0. An upper-layer error can thus not be mistaken for one of the negative
// decoding codes. Without a receiver bound the result is 0 as well.
TEST_F(dIdeNetworkTest, UpperResultMapping) {
  struct Case {
    int m_Upper;
    int m_Return;
  } cases[] = {{1, 1}, {0, 0}, {2, 0}, {-3, 0}};
  for (const Case& c : cases) {
    m_Upper.m_ReceivedResult = c.m_Upper;
    EXPECT_EQ(Receive(FromHex("01 02 00 01 08 01 00 00")), c.m_Return) << c.m_Upper;
  }
  m_Net.m_FuncOut.received = nullptr;
  EXPECT_EQ(Receive(FromHex("01 02 00 01 08 01 00 00")), 0);
}

TEST_F(dIdeNetworkTest, DebugLevels) {
  m_Net.m_RequestState = 0;
  const char* rxTitle = "-----------dIdeNetwork_MessageReceived-------------";
  const char* txTitle = "-----------dIdeNetwork_NextMessage-------------";
  // The levels build on each other: 1 prints received messages except Service ones, 2 adds
  // received Service messages, 3 adds sent messages except Service ones, and 4 adds those too. At
  // level 3 a Service message is therefore printed on receipt but not when sent.
  struct Case {
    uint8_t m_Level;
    bool m_Service;
    bool m_Rx, m_Tx;
  } cases[] = {
      {0, false, false, false}, {1, false, true, false}, {1, true, false, false}, {2, true, true, false},
      {3, false, true, true},   {3, true, true, false},  {4, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.m_Level) + (c.m_Service ? " service" : " request"));
    m_Net.m_DebugLevel = c.m_Level;
    m_Upper.m_Template = ComMessage{};
    m_Upper.m_Template.type = c.m_Service ? ComMessage_Type_Service : ComMessage_Type_Request;
    LogCapture_Start();
    Bytes wire = Send(0);
    std::string tx = LogCapture_Stop();
    EXPECT_EQ(Count(tx, txTitle), c.m_Tx ? 1 : 0);
    // A Service message without highSpeed is an ordinary message as far as routing goes.
    LogCapture_Start();
    EXPECT_EQ(Receive(wire), 1);
    std::string rx = LogCapture_Stop();
    EXPECT_EQ(Count(rx, rxTitle), c.m_Rx ? 1 : 0);
  }
}

// ---- Identifier dialogue --------------------------------------------------------------

const char* kDeviceText = "50469327-0001-0203-0004-0a0b0c0d0e0f";
// The same digits as the text form without the dashes: 16 bytes with no type byte in front.
// Version 2 service messages carry the device this way.
const char* kDevicePacked = "50 46 93 27 00 01 02 03 00 04 0a 0b 0c 0d 0e 0f";
const char* kNetworkUuid = "UUID(e783dbb2-759a-4c5d-8226-250fbb24cd88)";
const char* kNetworkWire = "0e e7 83 db b2 75 9a 4c 5d 82 26 25 0f bb 24 cd 88";
// The service body follows these eight bytes directly and begins with its own version and a
// command: 01 asks for the identifiers and 02 delivers them.
const char* kServiceHeader = "01 02 02 01 01 01 00 00";  // Service, highSpeed, proto DIDE

// Runs the same network with a configured identity. This SetUp replaces the inherited one and does
// not call it, so it has to repeat the log capture and the binding. The identity must be set
// before Initialize, which copies it into the network object.
class dIdeNetworkIdentity : public dIdeNetworkTest {
 protected:
  void SetUp() override {
    ASSERT_GT(ComValue_Parse(kNetworkUuid, &m_OwnNetwork), 0);
    ASSERT_EQ(ComID_Parse(kDeviceText, &m_OwnDevice), 1);
    dIdeNetwork_SetDeviceIdentity(&m_OwnNetwork, &m_OwnDevice);
    LogCapture_Start();
    dIdeNetwork_Initialize(&m_Net);
    m_InitLog = LogCapture_Stop();
    ComMessage_FuncOut_Bind(&m_Net.m_FuncOut, &m_Upper, UpperNext, UpperReceived);
  }
  ComValue m_OwnNetwork{};
  ComID m_OwnDevice{};
};

TEST_F(dIdeNetworkIdentity, InitializeStartsFromTheConfiguredIdentity) {
  char line[64];
  std::snprintf(line, sizeof(line), "dIdeNetwork_Initialize: %p\r\n", static_cast<void*>(&m_Net));
  EXPECT_EQ(Count(m_InitLog, line), 1);
  // 3 is the starting state, from which the first send opportunity produces a request. States 1
  // and 2 stand for an answer owed in that version, and 0 for nothing pending.
  EXPECT_EQ(m_Net.m_RequestState, 3u);
  EXPECT_EQ(m_Net.m_Requests, 0);
  EXPECT_EQ(m_Net.m_DebugLevel, 0);
  EXPECT_EQ(ComValue_Compare(&m_Net.m_Network, &m_OwnNetwork), 0);
  EXPECT_STREQ(ComID_ToString(&m_Net.m_DeviceId), kDeviceText);
}

TEST_F(dIdeNetworkIdentity, DisposeLogsAndClears) {
  char line[64];
  std::snprintf(line, sizeof(line), "dIdeNetwork_Dispose: %p\r\n", static_cast<void*>(&m_Net));
  LogCapture_Start();
  dIdeNetwork_Dispose(&m_Net);
  std::string out = LogCapture_Stop();
  EXPECT_EQ(Count(out, line), 1);
  EXPECT_EQ(m_Net.m_FuncOut.next, nullptr);
  EXPECT_EQ(m_Net.m_Network.m_Type, ComValue_Type_NONE);
}

// Polls every 100 ms. Requests go out at 1000 and then once a second up to 6000. At 7000 a seventh
// would be due, but the limit is reached: the network logs this, sets its state to 0 and sends
// nothing. The next poll, at 7100, is the first to reach the upper layer and ends the loop.
TEST_F(dIdeNetworkIdentity, WithoutAnswerExactlySixRequestsOneSecondApart) {
  m_Upper.m_Template = ComMessage{};
  std::vector<uint64_t> requestTimes;
  LogCapture_Start();
  for (uint64_t t = 1000; t <= 9000; t += 100) {
    Bytes wire = Send(t);
    // Between two requests the network sends nothing at all; it does not use the gap for messages
    // from the upper layer.
    if (wire.empty()) continue;
    if (ToHex(wire) == std::string(kServiceHeader) + " 02 01") {
      requestTimes.push_back(t);
      EXPECT_EQ(m_Upper.m_NextCalls, 0) << "upper layer asked while identifiers are pending";
    } else {
      break;  // the first upper-layer message
    }
  }
  std::string out = LogCapture_Stop();
  EXPECT_EQ(requestTimes, (std::vector<uint64_t>{1000, 2000, 3000, 4000, 5000, 6000}));
  EXPECT_EQ(Count(out, "dIdeNetwork_NextMessage: Requesting network ID from service.\r\n"), 6);
  EXPECT_EQ(Count(out, "dIdeNetwork_NextMessage: Too many requests for network ID. Stopping requests.\r\n"), 1);
  EXPECT_EQ(m_Net.m_RequestState, 0u);
  EXPECT_EQ(m_Upper.m_NextCalls, 1);  // asked once requests stopped (at 7100)
}

TEST_F(dIdeNetworkIdentity, RequestedIdentifiersAreSentInTheAskedVersion) {
  // The asker's version becomes the state and decides the form of the answer. Both versions send
  // the network as a typed value, but version 2 follows it with the bare 16 device bytes, while
  // version 1 puts the type byte 0e before them.
  struct Case {
    const char* m_Command;
    std::string m_Answer;
    uint64_t m_State;
  } cases[] = {
      {"02 01", std::string(kServiceHeader) + " 02 02 " + kNetworkWire + " " + kDevicePacked, 2},
      {"01 01", std::string(kServiceHeader) + " 01 02 " + kNetworkWire + " 0e " + kDevicePacked, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_Command);
    m_Net.m_RequestState = 0;
    ASSERT_EQ(Receive(FromHex(std::string(kServiceHeader) + " " + c.m_Command)), 1);
    EXPECT_EQ(m_Net.m_RequestState, c.m_State);
    // The question is handled inside the network layer. It returns 1 as consumed, yet the upper
    // layer sees nothing of it.
    EXPECT_TRUE(m_Upper.m_Received.empty());
    LogCapture_Start();
    Bytes wire = Send(10);
    std::string out = LogCapture_Stop();
    EXPECT_EQ(ToHex(wire), ToHex(FromHex(c.m_Answer)));
    EXPECT_EQ(Count(out, std::string("dIdeNetwork_NextMessage: Sending network ID: ") + kNetworkUuid + "\r\n"), 1);
    // Back to 0 after one answer, so the next send opportunity belongs to the upper layer again.
    EXPECT_EQ(m_Net.m_RequestState, 0u);
    EXPECT_EQ(m_LastSent.type, static_cast<uint32_t>(ComMessage_Type_Service));
    EXPECT_EQ(m_LastSent.proto, static_cast<uint32_t>(ComMessage_ProtoType_DIDE));
    EXPECT_EQ(m_Upper.m_NextCalls, 0);
  }
}

TEST_F(dIdeNetworkIdentity, AssignedIdentifiersAreAdopted) {
  const char* newDevice = "50469327-0009-0102-0003-aabbccddeeff";
  const char* newPacked = "50 46 93 27 00 09 01 02 00 03 aa bb cc dd ee ff";
  // The body holds version, command, network value and device. In the first case 03 00 00 00 07 is
  // the network UI32(7), followed by 16 bare device bytes. In the last one 01 05 is UI8(5), and
  // the device is a STRING of 36 characters with its closing zero.
  struct Case {
    const char* m_Name;
    std::string m_Body;
    const char* m_Network;
  } cases[] = {
      {"version 2", std::string("02 02 03 00 00 00 07 ") + newPacked, "UI32(7)"},
      {"version 1, UUID value", std::string("01 02 03 00 00 00 07 0e ") + newPacked, "UI32(7)"},
      // The value's own text is what counts, so a STRING holding the identifier works too.
      {"version 1, STRING value",
       "01 02 01 05 0c " + ToHex(Bytes(newDevice, newDevice + 36)) + " 00", "UI8(5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_Name);
    // The old device is restored for each case, since the change is logged just when the
    // identifier really differs.
    ASSERT_EQ(ComID_Parse(kDeviceText, &m_Net.m_DeviceId), 1);
    // Stands for a request still waiting for its answer. Adopting the identifiers must bring it to
    // 0, or the requests would go on.
    m_Net.m_RequestState = 2500;
    LogCapture_Start();
    EXPECT_EQ(Receive(FromHex(std::string(kServiceHeader) + " " + c.m_Body)), 1);
    std::string out = LogCapture_Stop();
    EXPECT_EQ(Count(out, std::string("dIdeNetwork_MessageReceived: DeviceID changed from: ") + kDeviceText +
                             " to: " + newDevice + "\r\n"),
              1);
    EXPECT_EQ(Count(out, std::string("dIdeNetwork_MessageReceived: Network ID set to: ") + c.m_Network + "\r\n"), 1);
    EXPECT_STREQ(ComID_ToString(&m_Net.m_DeviceId), newDevice);
    EXPECT_STREQ(ComValue_ToString(&m_Net.m_Network), c.m_Network);
    EXPECT_EQ(m_Net.m_RequestState, 0u);
    EXPECT_TRUE(m_Upper.m_Received.empty());
  }
  // The same identifier again: no change is logged.
  LogCapture_Start();
  EXPECT_EQ(Receive(FromHex(std::string(kServiceHeader) + " 02 02 00 " + newPacked)), 1);
  std::string out = LogCapture_Stop();
  EXPECT_EQ(Count(out, "DeviceID changed"), 0);
  // A network value of NONE is accepted and replaces the one held before; it does not mean "keep
  // the old one".
  EXPECT_EQ(m_Net.m_Network.m_Type, ComValue_Type_NONE);
}

TEST_F(dIdeNetworkIdentity, ServiceMessageErrors) {
  const std::string bad = "50 46 93 27 00 01 02 03 01 04 0a 0b 0c 0d 0e 0f";  // reserved byte 1
  // The checks run in the order version, command, network, device, and the code names the step
  // that failed. 02 02 00 50 46 93 has network NONE but three of the 16 device bytes, hence -23.
  // In version 1 the device can also be a readable value that is no identifier, such as the string
  // "xyz": the code is the same but the log line differs.
  struct Case {
    std::string m_Body;
    int m_Code;
    const char* m_Line;
  } cases[] = {
      {"", -19, "dIdeNetwork_MessageReceived: Failed to read version from service message!\r\n"},
      {"03 01", -20, "dIdeNetwork_MessageReceived: Unknown service message version: 3\r\n"},
      {"00 01", -20, "dIdeNetwork_MessageReceived: Unknown service message version: 0\r\n"},
      {"02", -21, "dIdeNetwork_MessageReceived: Failed to read command from service message!\r\n"},
      {"02 05", -24, "dIdeNetwork_MessageReceived: Unknown command in service message: 5\r\n"},
      {"02 02", -22, "dIdeNetwork_MessageReceived: Failed to read networkID from service message!\r\n"},
      {"02 02 30", -22, "dIdeNetwork_MessageReceived: Failed to read networkID from service message!\r\n"},
      {"02 02 00", -23, "dIdeNetwork_MessageReceived: Failed to read deviceID from service message!\r\n"},
      {"02 02 00 50 46 93", -23, "dIdeNetwork_MessageReceived: Failed to read deviceID from service message!\r\n"},
      {"02 02 00 " + bad, -23, "Buffer_ReadComID: Failed to unpack ComID from buffer!\r\n"},
      {"01 02 00", -23, "dIdeNetwork_MessageReceived: Failed to read deviceID from service message!\r\n"},
      {"01 02 00 0c 78 79 7a 00", -23,
       "dIdeNetwork_MessageReceived: Failed to parse ComValue deviceID from service message!\r\n"},
      {"01 02 00 0e " + bad, -23,
       "dIdeNetwork_MessageReceived: Failed to parse ComValue deviceID from service message!\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_Body);
    m_Net.m_RequestState = 2500;
    LogCapture_Start();
    EXPECT_EQ(Receive(FromHex(std::string(kServiceHeader) + " " + c.m_Body)), c.m_Code);
    std::string out = LogCapture_Stop();
    EXPECT_EQ(Count(out, c.m_Line), 1);
    EXPECT_STREQ(ComID_ToString(&m_Net.m_DeviceId), kDeviceText);  // nothing adopted
    // A bad answer does not count as an answer: the waiting state stays as it was, so the network
    // can ask again.
    EXPECT_EQ(m_Net.m_RequestState, 2500u);
  }
  EXPECT_TRUE(m_Upper.m_Received.empty());
}

TEST_F(dIdeNetworkIdentity, AnswerStopsTheRequests) {
  LogCapture_Start();
  ASSERT_FALSE(Send(100).empty());  // first request
  EXPECT_EQ(Receive(FromHex(std::string(kServiceHeader) + " 02 02 00 " + kDevicePacked)), 1);
  m_Upper.m_Template = ComMessage{};
  m_Upper.m_Template.type = ComMessage_Type_Request;
  // The next request would be due at 1100, so an absence of requests at 1000 proves little by
  // itself. What counts is that the upper layer is served: with a request still pending, this call
  // would return nothing.
  Bytes wire = Send(1000);
  std::string out = LogCapture_Stop();
  EXPECT_EQ(Count(out, "Requesting network ID"), 1);
  EXPECT_EQ(ToHex(wire), "01 02 00 01 08 00 00 00");  // the upper layer's message
}

}  // namespace
