#pragma once
#include <cstdint>

// Every time and count of the MS/TP link in one place, with its unit and its origin.
// "clause 9" is ANSI/ASHRAE 135 clause 9 (MS/TP); "ours" marks a value this link chose
// where the standard gives a range or says nothing. Times are microseconds on the
// monotonic clock: the turnaround is a fraction of a millisecond at the usual speeds.

inline constexpr uint64_t MSTP_UsPerMs = 1000;
inline constexpr uint64_t MSTP_NsPerUs = 1000;

// Silence after which a station decides the token is lost (clause 9: Tno_token, 500 ms).
inline constexpr uint64_t MSTP_Tno_token_us = 500 * MSTP_UsPerMs;
// Width of one station's slot for generating a lost token (clause 9: Tslot, 10 ms).
inline constexpr uint64_t MSTP_Tslot_us = 10 * MSTP_UsPerMs;
// Wait for the answer to a frame that expects a reply (clause 9: Treply_timeout, 255 ms,
// the lower end of its 255-300 ms range).
inline constexpr uint64_t MSTP_Treply_timeout_us = 255 * MSTP_UsPerMs;
// Wait for a successor to start using the token, and for an answer to a Poll For Master
// (clause 9: Tusage_timeout, 20-100 ms; the upper end here, so a slow peer is not dropped).
inline constexpr uint64_t MSTP_Tusage_timeout_us = 100 * MSTP_UsPerMs;
// Longest gap between two bytes of one frame before it is dropped (clause 9 allows up to
// 100 ms for Tframe_abort; 20 ms here keeps a broken frame from blocking the line long).
inline constexpr uint64_t MSTP_Tframe_abort_us = 20 * MSTP_UsPerMs;
// Longest time a station may take to answer a poll or a data frame (clause 9: Treply_delay,
// 250 ms). This link answers in the step that completes the frame, after the turnaround.
inline constexpr uint64_t MSTP_Treply_delay_us = 250 * MSTP_UsPerMs;
// Quiet time after the last byte on the line before this station drives it (clause 9:
// Tturnaround, 40 bit times), rounded up to the microsecond; 1 ms while the speed is unknown.
inline constexpr uint64_t MSTP_Tturnaround_bits = 40;
inline constexpr uint64_t MSTP_TurnaroundUs(uint64_t baud) {
  if (baud == 0) return MSTP_UsPerMs;
  return (MSTP_Tturnaround_bits * 1000000 + baud - 1) / baud;
}

// Bytes that show traffic on the line (clause 9: Nmin_octets, 4).
inline constexpr uint32_t MSTP_Nmin_octets = 4;
// Extra token passes to a silent successor before looking for another (clause 9: Nretry_token, 1).
inline constexpr int32_t MSTP_Nretry_token = 1;
// Data frames sent per token use (clause 9: Nmax_info_frames, 1 here).
inline constexpr int32_t MSTP_Nmax_info_frames = 1;
// Highest master address polled (clause 9: Nmax_master, up to 127; fixed at 127 here).
inline constexpr uint8_t MSTP_Nmax_master = 127;
// Token uses between maintenance polls (clause 9: Npoll is 50; 500 here, and TokenCount
// starts at 500 so the first token use polls).
inline constexpr int32_t MSTP_Npoll = 500;

// Frame limits (clause 9: at most 501 data bytes in a frame without COBS encoding).
inline constexpr uint16_t MSTP_MaxDataLength = 501;
// What the link reports to the network layer above it (ours).
inline constexpr int MSTP_MaxMessageSize = 200;

// A write that takes nothing for longer than this abandons what is still queued (ours).
inline constexpr uint64_t MSTP_TxStallUs = 20 * MSTP_UsPerMs;
// Carrier handling (ours): a failed open is retried after this long; after this many read
// errors in a row the carrier is closed and opened again after the same back-off.
inline constexpr uint64_t MSTP_OpenRetryUs = 1000 * MSTP_UsPerMs;
inline constexpr int32_t MSTP_ReadErrorsBeforeReopen = 3;
// Dynamic addressing (ours): after an address change, received frames are ignored for a
// random 100-999 ms so that two newcomers do not keep moving in step.
inline constexpr uint64_t MSTP_BackoffMinUs = 100 * MSTP_UsPerMs;
inline constexpr uint64_t MSTP_BackoffSpanUs = 900 * MSTP_UsPerMs;
