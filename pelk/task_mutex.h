#pragma once
// The process-wide mutex of the timer tables and the local pool's creation.

#include "pelk/mutex.h"

namespace pelk {
// Created on first use, never destroyed.
rec_mutex& task_mutex();
} // namespace pelk
