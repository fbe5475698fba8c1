// The standard library, fmt and the JSON library, compiled once for every
// library that does not run coroutines: the codec, the records, the platform
// layer and the plain subsystems. Asio stays out: its headers cost every file
// that takes them about two seconds even when precompiled.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
