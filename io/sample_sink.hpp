#pragma once

namespace kelvadon {

// Where the samples go, one in-phase/quadrature pair per time step, in step
// order. put returns false when the pair could not be stored; the loop then
// stops.
class SampleSink {
public:
    virtual ~SampleSink() = default;
    virtual bool put(float sumi, float sumq) = 0;
};

}  // namespace kelvadon
