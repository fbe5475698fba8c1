// The capture sessions of the sound server (PulseAudio, or PipeWire through
// its PulseAudio service). libpulse is loaded on the first call: most runs
// never ask who holds the microphone.
#pragma once

#include <memory>

#include "context/call_activity.h"

namespace tx::context {

// One probe per call, used on one thread; the connection ends with it.
std::unique_ptr<AudioSessionProbe> make_pulse_audio_probe();

}  // namespace tx::context
