#include "logic/blocks/neuralnetwork.hpp"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const LogicsPort kNeuralInputs[] = {
    {LOGICS_KIND_DEC, "Input1", offsetof(LogicsNeuralNetwork, m_Inputs[0])},
    {LOGICS_KIND_DEC, "Input2", offsetof(LogicsNeuralNetwork, m_Inputs[1])},
    {LOGICS_KIND_DEC, "Input3", offsetof(LogicsNeuralNetwork, m_Inputs[2])},
    {LOGICS_KIND_DEC, "Input4", offsetof(LogicsNeuralNetwork, m_Inputs[3])},
    {LOGICS_KIND_DEC, "Input5", offsetof(LogicsNeuralNetwork, m_Inputs[4])},
    {LOGICS_KIND_DEC, "Input6", offsetof(LogicsNeuralNetwork, m_Inputs[5])},
    {LOGICS_KIND_DEC, "Input7", offsetof(LogicsNeuralNetwork, m_Inputs[6])},
    {LOGICS_KIND_DEC, "Input8", offsetof(LogicsNeuralNetwork, m_Inputs[7])},
    {LOGICS_KIND_DEC, "Expected", offsetof(LogicsNeuralNetwork, m_Expected)},
    {LOGICS_KIND_BOOL, "Learn", offsetof(LogicsNeuralNetwork, m_Learn)},
};
const LogicsPort kNeuralOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsNeuralNetwork, m_Output)},
    {LOGICS_KIND_DEC, "Error", offsetof(LogicsNeuralNetwork, m_Error)},
    {LOGICS_KIND_BOOL, "Learning", offsetof(LogicsNeuralNetwork, m_Learning)},
};

// Neurons in layer `l` (0 ... hiddenLayers; the last is the output) and inputs of each.
int32_t LayerSize(const LogicsNeuralNet* net, int32_t l) { return l < net->m_HiddenLayers ? net->m_HiddenSize : 1; }
// Layer 0 reads the block's inputs and a later layer reads the outputs of the layer before it.
// Without hidden layers, layer 0 is the output neuron itself and is fed straight from the inputs.
int32_t LayerInputs(const LogicsNeuralNet* net, int32_t l) {
  return l == 0 ? kLogicsNeuralInputs : net->m_HiddenSize;
}

bool AllFinite(const double* v, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// A constant read as a count: saturating truncation, NaN as 0.
int32_t ConstCount(LogicsBlock* block, const char* name, int32_t fallback) {
  return Logics_DoubleToInt32(LogicsBlocks_ConstDEC(block, name, fallback));
}

}  // namespace

// Beyond the cut-offs the result is exactly 0 or 1, which makes y * (1 - y) zero: a neuron driven
// that far gets no delta in Train. A NaN fails both comparisons and comes out as NaN.
double LogicsNeuralNet_Sigmoid(double x) {
  if (x < -45.0) return 0.0;
  if (x > 45.0) return 1.0;
  return 1.0 / (1.0 + std::exp(-x));
}

// The struct is overwritten before anything else, so a network that already owns arrays must go
// through Dispose first. After a failure all pointers are null and Dispose may still be called.
int LogicsNeuralNet_Create(LogicsNeuralNet* net, int32_t hiddenLayers, int32_t hiddenSize) {
  *net = LogicsNeuralNet{};
  if (hiddenLayers < 0 || hiddenLayers > kLogicsNeuralMaxLayers || hiddenSize < 0 ||
      hiddenSize > kLogicsNeuralMaxSize)
    return -1;
  net->m_HiddenLayers = hiddenLayers;
  net->m_HiddenSize = hiddenLayers > 0 ? hiddenSize : 0;
  // Weights and neurons, with every product checked even though the limits keep them small.
  size_t weights = 0, neurons = 0;
  for (int32_t l = 0; l <= hiddenLayers; ++l) {
    // The extra one is the bias. With one hidden layer of 2 neurons this gives (8 + 1) * 2 = 18
    // weights for the hidden layer and (2 + 1) * 1 = 3 for the output, so 21 weights and 3
    // neurons.
    size_t perNeuron = static_cast<size_t>(LayerInputs(net, l)) + 1;
    size_t layer = 0;
    if (__builtin_mul_overflow(perNeuron, static_cast<size_t>(LayerSize(net, l)), &layer) ||
        __builtin_add_overflow(weights, layer, &weights) ||
        __builtin_add_overflow(neurons, static_cast<size_t>(LayerSize(net, l)), &neurons))
      return -1;
  }
  net->m_WeightCount = weights;
  net->m_Weights = new (std::nothrow) double[weights];
  net->m_Backup = new (std::nothrow) double[weights];
  net->m_Values = new (std::nothrow) double[neurons];
  net->m_Deltas = new (std::nothrow) double[neurons];
  if (!net->m_Weights || !net->m_Backup || !net->m_Values || !net->m_Deltas) {
    LogicsNeuralNet_Dispose(net);
    return -2;
  }
  // The weights must differ from each other: hidden neurons that start out equal would get equal
  // deltas and stay copies of one another.
  for (size_t i = 0; i < weights; ++i) net->m_Weights[i] = std::rand() / 2147483647.0 - 0.5;
  for (size_t i = 0; i < neurons; ++i) net->m_Values[i] = net->m_Deltas[i] = 0;
  return 0;
}

void LogicsNeuralNet_Dispose(LogicsNeuralNet* net) {
  delete[] net->m_Weights;
  delete[] net->m_Backup;
  delete[] net->m_Values;
  delete[] net->m_Deltas;
  *net = LogicsNeuralNet{};
}

// Walks the weights once in storage order, and the outputs of one layer become the inputs of the
// next. The caller's inputs are only read; m_Values is overwritten.
double LogicsNeuralNet_Forward(LogicsNeuralNet* net, const double* inputs) {
  const double* w = net->m_Weights;
  const double* in = inputs;
  double* out = net->m_Values;
  for (int32_t l = 0; l <= net->m_HiddenLayers; ++l) {
    int32_t n = LayerSize(net, l), k = LayerInputs(net, l);
    for (int32_t j = 0; j < n; ++j) {
      // The bias is subtracted like a threshold, which is why Train corrects it with the opposite
      // sign.
      double sum = -w[0];
      for (int32_t i = 0; i < k; ++i) sum += w[1 + i] * in[i];
      out[j] = LogicsNeuralNet_Sigmoid(sum);
      w += k + 1;
    }
    in = out;
    out += n;
  }
  // After the last round `in` points at the output layer, whose single neuron is the result.
  return in[0];
}

void LogicsNeuralNet_Train(LogicsNeuralNet* net, const double* inputs, double target, double rate) {
  double y = LogicsNeuralNet_Forward(net, inputs);
  const int32_t layers = net->m_HiddenLayers;
  const int32_t size = net->m_HiddenSize;
  // Offsets of each layer's neurons and weights.
  size_t valueAt[kLogicsNeuralMaxLayers + 1] = {}, weightAt[kLogicsNeuralMaxLayers + 1] = {};
  size_t v = 0, w = 0;
  for (int32_t l = 0; l <= layers; ++l) {
    valueAt[l] = v;
    weightAt[l] = w;
    v += static_cast<size_t>(LayerSize(net, l));
    w += static_cast<size_t>(LayerSize(net, l)) * static_cast<size_t>(LayerInputs(net, l) + 1);
  }
  double* values = net->m_Values;
  double* deltas = net->m_Deltas;
  // Every delta from the weights as they were before this step, output layer first.
  deltas[valueAt[layers]] = (target - y) * y * (1.0 - y);
  for (int32_t l = layers - 1; l >= 0; --l) {
    int32_t nextSize = LayerSize(net, l + 1);
    const double* nextW = net->m_Weights + weightAt[l + 1];
    for (int32_t j = 0; j < size; ++j) {
      double sum = 0;
      for (int32_t m = 0; m < nextSize; ++m) sum += deltas[valueAt[l + 1] + m] * nextW[m * (size + 1) + 1 + j];
      double yj = values[valueAt[l] + j];
      deltas[valueAt[l] + j] = yj * (1.0 - yj) * sum;
    }
  }
  for (int32_t l = 0; l <= layers; ++l) {
    int32_t n = LayerSize(net, l), k = LayerInputs(net, l);
    const double* in = l == 0 ? inputs : values + valueAt[l - 1];
    double* wl = net->m_Weights + weightAt[l];
    for (int32_t j = 0; j < n; ++j) {
      double step = rate * deltas[valueAt[l] + j];
      double* wj = wl + static_cast<size_t>(j) * static_cast<size_t>(k + 1);
      wj[0] -= step;
      for (int32_t i = 0; i < k; ++i) wj[1 + i] += step * in[i];
    }
  }
}

int Logics_NeuralNetwork_Initialize(LogicsBlock* block, void** instance) {
  int32_t layers = ConstCount(block, "HiddenLayers", 1);
  int32_t size = ConstCount(block, "HiddenSize", 2);
  // Sizes beyond the limits refuse the block instead of allocating without bound.
  if (layers < 0 || layers > kLogicsNeuralMaxLayers || size < 0 || size > kLogicsNeuralMaxSize) return -2;
  auto* n = LogicsBlocks_NewInstance<LogicsNeuralNetwork>(block);
  if (!n) return -1;
  int32_t iterations = ConstCount(block, "LearnIterations", 50);
  // Bounds the time one pass can spend on training, and makes sure that a learning pass takes at
  // least one step.
  n->m_LearnIterations = iterations < 1 ? 1 : iterations > 1000 ? 1000 : iterations;
  n->m_LearningRate = LogicsBlocks_ConstDEC(block, "LearningRate", 0.1);
  n->m_AutoLearnThreshold = LogicsBlocks_ConstDEC(block, "AutoLearnThreshold", 0.01);
  // Seeded from the wall clock, so two blocks loaded in different seconds start apart.
  std::srand(static_cast<unsigned>(LogicsBlock_WallClockMS() / 1000));
  // Out of memory leaves a block that runs without a network.
  n->m_HasNet = LogicsNeuralNet_Create(&n->m_Net, layers, size) == 0;
  *instance = n;
  return 0;
}

int Logics_NeuralNetwork_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kNeuralInputs, std::size(kNeuralInputs), instance, kind, name, slot);
}

int Logics_NeuralNetwork_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kNeuralOutputs, std::size(kNeuralOutputs), instance, kind, name, value);
}

void Logics_NeuralNetwork_Work(void* instance, int32_t, double) {
  auto* n = static_cast<LogicsNeuralNetwork*>(instance);
  // Without a network the outputs keep the values they have.
  if (!n->m_HasNet) return;
  double inputs[kLogicsNeuralInputs];
  for (int i = 0; i < kLogicsNeuralInputs; ++i) inputs[i] = LogicsSlot_DEC(n->m_Inputs[i], 0);

  // Learning starts on the change of Learn to 1, not on its level: holding it at 1 gives a single
  // edge, and it has to leave 1 before it can trigger again.
  bool edge = false;
  if (n->m_Learn) {
    if (LogicsSlot_BOOL(n->m_Learn) == 1) {
      edge = !n->m_LearnEdge;
      n->m_LearnEdge = 1;
    } else {
      n->m_LearnEdge = 0;
    }
  }
  // An edge starts the training and m_AutoLearning carries it on over later passes, even once
  // Learn is back at 0. Both inputs must be connected.
  bool train = n->m_Expected && n->m_Learn && (n->m_AutoLearning || edge);
  if (train) {
    double expected = LogicsSlot_DEC(n->m_Expected, 0);
    // A non-finite sample would make every weight NaN for good: it is not learnt.
    if (!std::isfinite(expected) || !AllFinite(inputs, kLogicsNeuralInputs) || !std::isfinite(n->m_LearningRate)) {
      train = false;
    } else {
      n->m_Learning = 1;
      // The sigmoid can only reach 0 to 1, so the percentage is scaled and clamped: 75 becomes
      // 0.75 and 130 becomes 1.
      double target = expected < 0 ? 0 : expected > 100 ? 1 : expected / 100.0;
      LogicsNeuralNet* net = &n->m_Net;
      // The copy covers the whole batch: if a weight overflows, all iterations of this pass are
      // undone, not just the last one.
      std::memcpy(net->m_Backup, net->m_Weights, net->m_WeightCount * sizeof(double));
      for (int32_t i = 0; i < n->m_LearnIterations; ++i) LogicsNeuralNet_Train(net, inputs, target, n->m_LearningRate);
      // Huge inputs or rates can still overflow a weight; such a step is undone.
      if (!AllFinite(net->m_Weights, net->m_WeightCount))
        std::memcpy(net->m_Weights, net->m_Backup, net->m_WeightCount * sizeof(double));
      // Reached from the second learning pass on, as the pass with the edge only sets the flag
      // further down. Training ends when the error, in percentage points, is within the threshold:
      // with 0.01, an output of 75.008 for a target of 75 is close enough.
      if (n->m_AutoLearning) {
        double y = LogicsNeuralNet_Forward(net, inputs);
        n->m_Output = 100.0 * y;
        n->m_Error = 100.0 * y - 100.0 * target;
        if (std::fabs(n->m_Error) <= n->m_AutoLearnThreshold) {
          n->m_Learning = 0;
          n->m_AutoLearning = 0;
        }
        return;
      }
      // A threshold of 0 or less never turns on continued training, so each edge then trains one
      // batch.
      if (n->m_AutoLearnThreshold > 0) n->m_AutoLearning = 1;
    }
  }
  n->m_Output = 100.0 * LogicsNeuralNet_Forward(&n->m_Net, inputs);
  n->m_Error = 0;
}

void Logics_NeuralNetwork_Dispose(void* instance) {
  auto* n = static_cast<LogicsNeuralNetwork*>(instance);
  // Also correct when Create failed, since the array pointers are then null.
  LogicsNeuralNet_Dispose(&n->m_Net);
  delete n;
}
