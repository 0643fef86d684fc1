#pragma once
#include <cstddef>
#include <cstdint>

#include "logic/engine/block.hpp"

// Factory entries of the Boolean, arithmetic and selection blocks:
//   201 AND, 202 OR, 203 XOR, 204 NOT, 301 ToggleSwitch, 302 DecimalSelector,
//   303 StringSelector, 304 Inverter, 306 BinarySequencer, 308 OnOff, 309 16Bitstate,
//   311 Hand0Auto, 503 Converter, 505 Memory, 506 StringConcat, 701 Math, 702 If,
//   703 Span, 704 Min, 705 MAX, 708 Constant, 710 AnalogScaler, 711 Average.
//
// The engine's factory table takes these entries as they are: m_Initialize creates the
// instance, the other four are copied into the block (Constant has no work step, so its
// m_Work is null; StringConcat sets the block's pulse divisor to 1 in m_Initialize).

// The entries, sorted by type number; *count receives their number (may be null).
// The table is static and lives for the whole process.
const LogicsBlockType* LogicsBlocks_GetTypes(uint32_t* count);

// Factory entries of the comfort, filter, learning, local alarm, sun, spot-price and
// preheat blocks: 305 BinaryAlarm, 609 Solar, 615 PreheatPlanner, 707 Dewpoint,
// 714 AnalogFilter, 1303 AnalogAlarm, 1304 MoldRisk, 1401 Spotprice,
// 1402 SpotpriceDisplacement, 1403 SpotpriceSelector, 1501 NeuralNetwork. Sorted by type.
const LogicsBlockType* LogicsBlocks_GetComfortTypes(uint32_t* count);

// Factory entries of the regulators, timers, pulses and counters, sorted by type number:
//   310 Sequencer, 501 SecondsToString, 504 TimeToString, 601 Timer, 602 Pulser,
//   603 SystemTime, 604 SystemMonotonic, 606 PWM, 607 IncreaseDecrease, 610 MultiStage,
//   611 TimeCounter, 612 TimeSinceBoot, 613 TimeSinceStart, 614 MinOnMinOff,
//   706 PulseCounter, 709 Damper, 712 InstantaneousCounter, 713 SineWave, 1001 Thermostat,
//   1002 PIDRegulator, 1003 PIDRegulatorv2.
const LogicsBlockType* LogicsBlocks_GetControlTypes(uint32_t* count);

// Factory entries of the light, dimmer and window blocks, sorted by type number:
//   105 RGB, 307 Dimmer, 1201 Window.
const LogicsBlockType* LogicsBlocks_GetLightTypes(uint32_t* count);

// Hands every block family of this folder to the engine's factory. Idempotent.
void LogicsBlocks_Register();

// The entry of `type`, or null when it is not one of the blocks above.
const LogicsBlockType* LogicsBlocks_FindType(uint32_t type);
