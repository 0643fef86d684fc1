#pragma once
#include <cstdint>

#include "logic/blocks/blockutil.hpp"
#include "logic/blocks/control_ops.hpp"
#include "logic/engine/block.hpp"

// Staging blocks: the six-stage threshold Sequencer (310) and the eight-step timed
// MultiStage cycler (610).

inline constexpr int LOGICS_SEQUENCER_STAGES = 6;
inline constexpr int LOGICS_MULTISTAGE_STEPS = 8;

enum LogicsSequencerMode : uint8_t {
  LogicsSequencerMode_Off = 0,  // ON = OFF: never switches
  LogicsSequencerMode_Rising,   // OFF < ON: on at Input >= ON, off at Input < OFF
  LogicsSequencerMode_Falling,  // ON < OFF: on at Input < ON, off at Input >= OFF
};

struct LogicsSequencer {
  LogicsBlock* m_Block;
  const void* m_Enable;  // BOOL
  const void* m_Input;   // DEC
  uint8_t m_Enabled;
  uint8_t m_Stage[LOGICS_SEQUENCER_STAGES];
  double m_StageCount;
  double m_MinOn, m_MinOff, m_StageDelayOn, m_StageDelayOff;
  double m_On[LOGICS_SEQUENCER_STAGES];
  double m_Off[LOGICS_SEQUENCER_STAGES];
  uint8_t m_Mode[LOGICS_SEQUENCER_STAGES];
  double m_Hold[LOGICS_SEQUENCER_STAGES];  // 0, or the time until which a stage keeps its state
  double m_NextOn;   // no stage switches on before this
  double m_NextOff;  // no stage switches off before this
};

struct LogicsMultiStage {
  LogicsBlock* m_Block;
  const void* m_EnabledIn;   // BOOL "Enabled"
  const void* m_Pause;       // BOOL
  const void* m_NextStage;   // BOOL
  const void* m_Inhibit;     // BOOL
  const void* m_ForceStage;  // DEC
  LogicsDecInput m_StageTime[LOGICS_MULTISTAGE_STEPS];
  uint8_t m_Active;
  double m_CurrentStage;
  double m_TimeToNext;
  uint8_t m_Stage[LOGICS_MULTISTAGE_STEPS];
  double m_Delay;
  int32_t m_Current;      // 0..7, or -1: no current step
  double m_StepEnd;       // 0: never started
  double m_DelayEnd;      // 0: no pause between steps running
  uint8_t m_Frozen;       // the remaining time was saved by a pause or inhibit
  double m_Remaining;
  uint8_t m_NextEdge;
};

LOGICS_CONTROL_BLOCK_OPS(Sequencer)
LOGICS_CONTROL_BLOCK_OPS(MultiStage)
