// Forced into every file of the fuzz build (-include): libstdc++ 12 declares std::expected only
// when __cpp_concepts is at least 202002, and clang 16 announces 201907 although it implements
// what <expected> needs (P0848, conditionally trivial special member functions). No other header
// of libstdc++ 12 tests for that value.
#pragma once

#if defined(__clang__) && __clang_major__ == 16 && __cpp_concepts < 202002L
#undef __cpp_concepts
#define __cpp_concepts 202002L
#endif
