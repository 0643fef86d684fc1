#!/usr/bin/python3
"""A plain re-implementation of the learning block, for its tests.

usage: neural_reference.py SEED LAYERS SIZE ITERATIONS RATE THRESHOLD < passes
Each line of passes is "learn expected in1 ... in8" (learn 0/1; expected may be "-" for
an unconnected "Expected"). Prints per pass "output error learning".

The weights start as the C library's rand() after srand(SEED) makes them (glibc's additive
feedback generator, written out here), rand()/2147483647 - 0.5 each, bias first per neuron,
layer by layer.
"""
import math
import sys


class GlibcRand:
    def __init__(self, seed):
        seed &= 0xFFFFFFFF
        if seed == 0:
            seed = 1
        if seed >= 2**31:
            seed -= 2**32
        r = [seed]
        for i in range(1, 31):
            prev = r[i - 1]
            hi, lo = int(prev / 127773), prev - int(prev / 127773) * 127773
            word = 16807 * lo - 2836 * hi
            if word < 0:
                word += 2147483647
            r.append(word)
        for i in range(31, 34):
            r.append(r[i - 31])
        self.r = r
        for _ in range(310):
            self._next()

    def _next(self):
        v = (self.r[-31] + self.r[-3]) & 0xFFFFFFFF
        self.r.append(v)
        if len(self.r) > 64:
            del self.r[:-34]
        return v >> 1

    def rand(self):
        return self._next()


def sigmoid(x):
    if x < -45:
        return 0.0
    if x > 45:
        return 1.0
    return 1.0 / (1.0 + math.exp(-x))


class Net:
    def __init__(self, rng, layers, size):
        shape = [size] * layers + [1]
        self.layers = []  # per layer: list of neurons, each [bias, w1, ...]
        inputs = 8
        for n in shape:
            layer = []
            for _ in range(n):
                layer.append([rng.rand() / 2147483647.0 - 0.5 for _ in range(inputs + 1)])
            self.layers.append(layer)
            inputs = n

    def forward(self, x):
        outs = []
        for layer in self.layers:
            y = [sigmoid(sum(w[1 + i] * v for i, v in enumerate(x)) - w[0]) for w in layer]
            outs.append(y)
            x = y
        return outs

    def train(self, x, target, rate):
        outs = self.forward(x)
        deltas = [None] * len(self.layers)
        y = outs[-1][0]
        deltas[-1] = [(target - y) * y * (1 - y)]
        for l in range(len(self.layers) - 2, -1, -1):
            nxt = self.layers[l + 1]
            deltas[l] = [
                yj * (1 - yj) * sum(deltas[l + 1][m] * nxt[m][1 + j] for m in range(len(nxt)))
                for j, yj in enumerate(outs[l])
            ]
        for l, layer in enumerate(self.layers):
            ins = x if l == 0 else outs[l - 1]
            for j, w in enumerate(layer):
                d = rate * deltas[l][j]
                w[0] -= d
                for i, v in enumerate(ins):
                    w[1 + i] += d * v


def main():
    seed, layers, size, iterations = (int(v) for v in sys.argv[1:5])
    rate, threshold = float(sys.argv[5]), float(sys.argv[6])
    net = Net(GlibcRand(seed), layers, size)
    edge = auto = learning = False
    output = error = 0.0
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        learn = parts[0] == "1"
        expected = None if parts[1] == "-" else float(parts[1])
        x = [float(v) for v in parts[2:10]]
        rising = learn and not edge
        edge = learn
        done = False
        if expected is not None and (auto or rising):
            learning = True
            target = 0.0 if expected < 0 else 1.0 if expected > 100 else expected / 100.0
            for _ in range(iterations):
                net.train(x, target, rate)
            if auto:
                y = net.forward(x)[-1][0]
                output, error = 100 * y, 100 * y - 100 * target
                if abs(error) <= threshold:
                    learning = auto = False
                done = True
            elif threshold > 0:
                auto = True
        if not done:
            output, error = 100 * net.forward(x)[-1][0], 0.0
        print("%.17g %.17g %d" % (output, error, learning))


if __name__ == "__main__":
    main()
