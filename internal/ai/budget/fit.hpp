#pragma once
// Fitting a prompt into a token budget: the commit prompt (commit_fit) and
// the scope prompt (scope_fit), over the diff sections (sections) and the
// shared counting (counting).

#include "internal/ai/budget/commit_fit.hpp"  // IWYU pragma: export
#include "internal/ai/budget/scope_fit.hpp"   // IWYU pragma: export
