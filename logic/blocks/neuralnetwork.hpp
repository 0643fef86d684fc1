#pragma once
#include <cstddef>
#include <cstdint>

#include "logic/blocks/blockutil.hpp"
#include "logic/engine/block.hpp"

// NeuralNetwork (1501): a small fully connected feed-forward network with 8 inputs and one
// output, trained on line by back-propagation. Runs on every pass. The weights are not
// stored: every load starts untrained.

inline constexpr int kLogicsNeuralInputs = 8;
inline constexpr int32_t kLogicsNeuralMaxLayers = 8;  // "HiddenLayers" above this refuses the block
inline constexpr int32_t kLogicsNeuralMaxSize = 64;   // "HiddenSize" above this refuses the block

// The network. Each neuron's weights are stored bias first, then one per input, layer by
// layer (the hidden layers in order, then the output neuron).
struct LogicsNeuralNet {
  int32_t m_HiddenLayers;
  int32_t m_HiddenSize;
  size_t m_WeightCount;
  double* m_Weights;   // m_WeightCount weights
  double* m_Backup;    // the weights before a training call, to undo one that overflowed
  double* m_Values;    // every neuron's output of the last forward pass, layer by layer
  double* m_Deltas;    // the matching deltas of the last backward pass
};

// Sizes the network; 0, -1 (a size outside the limits, or its product overflows) or -2
// (no memory). Weights are set to rand()/2147483647 - 0.5 in storage order.
int LogicsNeuralNet_Create(LogicsNeuralNet* net, int32_t hiddenLayers, int32_t hiddenSize);
void LogicsNeuralNet_Dispose(LogicsNeuralNet* net);
// The network's output (0...1) for the eight inputs.
double LogicsNeuralNet_Forward(LogicsNeuralNet* net, const double* inputs);
// One back-propagation step towards `target` with learning rate `rate`.
void LogicsNeuralNet_Train(LogicsNeuralNet* net, const double* inputs, double target, double rate);
// 1/(1 + e^-x), 0 below -45 and 1 above 45.
double LogicsNeuralNet_Sigmoid(double x);

struct LogicsNeuralNetwork {
  LogicsBlock* m_Block;
  const void* m_Inputs[kLogicsNeuralInputs];  // DEC "Input1" ... "Input8"
  const void* m_Expected;                     // DEC "Expected"
  const void* m_Learn;                        // BOOL "Learn"
  int32_t m_LearnIterations;                  // "LearnIterations" (50, 1...1000)
  double m_LearningRate;                      // "LearningRate" (0.1)
  double m_AutoLearnThreshold;                // "AutoLearnThreshold" (0.01)
  LogicsNeuralNet m_Net;
  uint8_t m_HasNet;                           // the network could be allocated
  uint8_t m_LearnEdge;                        // "Learn" was 1 on the last pass
  uint8_t m_AutoLearning;                     // keep training on every pass
  double m_Output;                            // "Output" (0...100)
  double m_Error;                             // "Error"
  uint8_t m_Learning;                         // "Learning"
};

int Logics_NeuralNetwork_Initialize(LogicsBlock* block, void** instance);
int Logics_NeuralNetwork_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_NeuralNetwork_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_NeuralNetwork_Work(void* instance, int32_t pulse, double now);
void Logics_NeuralNetwork_Dispose(void* instance);
