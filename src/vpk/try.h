/*
 * VPK_TRY evaluates expr once, returns its error from the enclosing function on failure, else
 * moves the value into a new variable var; VPK_CHECK does the same without keeping a value.
 */
#pragma once
// Early return of a failed Expected, for the long step-by-step archive code.
#include <utility>

#define VPK_TRY(var, expr)                                        \
  auto var##_result = (expr);                                     \
  if (!var##_result) return std::move(var##_result).take_error(); \
  auto var = std::move(*var##_result)

#define VPK_CHECK(expr)                                                     \
  do {                                                                      \
    auto vpk_check_result = (expr);                                         \
    if (!vpk_check_result) return std::move(vpk_check_result).take_error(); \
  } while (false)
