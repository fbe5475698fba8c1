// The base layer and Asio, for the libraries whose files run or declare
// coroutines on the runtime (core/runtime.h).
#pragma once

#include "pch.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
