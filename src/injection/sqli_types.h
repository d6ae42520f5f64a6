// Token types of the SQL tokenizer: one bit per type and its one-character fingerprint code.
// Constant data, maintained by hand (transcribed
// from the detector's reference tables; there is no generator); thread-safe, read-only.
#pragma once

#include <cstdint>

namespace vorsel::injection {

// Each type is a separate power of two, so a set of types fits in one 32-bit word and membership
// is a single AND: tokenKeyword | tokenUnion is 0x3, and 0x3 & tokenGroup is 0. A new type needs a
// bit of its own and a row in kTokenTypes.
inline constexpr std::uint32_t tokenKeyword = 0x1;
inline constexpr std::uint32_t tokenUnion = 0x2;
inline constexpr std::uint32_t tokenGroup = 0x4;
inline constexpr std::uint32_t tokenExpression = 0x8;
inline constexpr std::uint32_t tokenSQLType = 0x10;
inline constexpr std::uint32_t tokenFunction = 0x20;
inline constexpr std::uint32_t tokenBareword = 0x40;
inline constexpr std::uint32_t tokenNumber = 0x80;
inline constexpr std::uint32_t tokenVariable = 0x100;
inline constexpr std::uint32_t tokenString = 0x200;
inline constexpr std::uint32_t tokenOperator = 0x400;
inline constexpr std::uint32_t tokenLogicOperator = 0x800;
inline constexpr std::uint32_t tokenComment = 0x1000;
inline constexpr std::uint32_t tokenCollate = 0x2000;
inline constexpr std::uint32_t tokenLeftParens = 0x4000;
inline constexpr std::uint32_t tokenRightParens = 0x8000;
inline constexpr std::uint32_t tokenLeftBrace = 0x10000;
inline constexpr std::uint32_t tokenRightBrace = 0x20000;
inline constexpr std::uint32_t tokenDot = 0x40000;
inline constexpr std::uint32_t tokenComma = 0x80000;
inline constexpr std::uint32_t tokenColon = 0x100000;
inline constexpr std::uint32_t tokenSemicolon = 0x200000;
inline constexpr std::uint32_t tokenTSQL = 0x400000;
inline constexpr std::uint32_t tokenUnknown = 0x800000;
inline constexpr std::uint32_t tokenEvil = 0x1000000;
// The values step from 0x1000000 straight to 0x4000000; 0x2000000 belongs to no type.
inline constexpr std::uint32_t tokenBackslash = 0x4000000;
inline constexpr std::uint32_t tokenUnaryOperator = 0x8000000;
inline constexpr std::uint32_t tokenComparison = 0x10000000;
inline constexpr std::uint32_t tokenWait = 0x20000000;
// Bit 30 is the highest in use, so each of these values also fits in a signed 32-bit integer.
inline constexpr std::uint32_t tokenFiller = 0x40000000;

// Every token type with its fingerprint code, in bit order.
struct TokenTypeInfo {
  // The constant's identifier as a string literal, so the pointer stays valid for the whole
  // program.
  const char* name;
  std::uint32_t bit;
  // Not unique: tokenOperator and tokenUnaryOperator both have 'o', so a code cannot always be
  // turned back into one bit.
  char code;
};
// Rows 0 to 24 sit at their bit number; from tokenBackslash on the row is one less (bit 26 is row
// 25) because of the gap after tokenEvil. With fewer than 30 rows the rest would be zero-filled,
// with a null name; more would not compile.
inline constexpr TokenTypeInfo kTokenTypes[30] = {
    {"tokenKeyword", tokenKeyword, 'k'},
    {"tokenUnion", tokenUnion, 'U'},
    {"tokenGroup", tokenGroup, 'B'},
    {"tokenExpression", tokenExpression, 'E'},
    {"tokenSQLType", tokenSQLType, 't'},
    {"tokenFunction", tokenFunction, 'f'},
    {"tokenBareword", tokenBareword, 'n'},
    {"tokenNumber", tokenNumber, '1'},
    {"tokenVariable", tokenVariable, 'v'},
    {"tokenString", tokenString, 's'},
    {"tokenOperator", tokenOperator, 'o'},
    {"tokenLogicOperator", tokenLogicOperator, '&'},
    {"tokenComment", tokenComment, 'c'},
    {"tokenCollate", tokenCollate, 'A'},
    {"tokenLeftParens", tokenLeftParens, '('},
    {"tokenRightParens", tokenRightParens, ')'},
    {"tokenLeftBrace", tokenLeftBrace, '{'},
    {"tokenRightBrace", tokenRightBrace, '}'},
    {"tokenDot", tokenDot, '.'},
    {"tokenComma", tokenComma, ','},
    {"tokenColon", tokenColon, ':'},
    {"tokenSemicolon", tokenSemicolon, ';'},
    {"tokenTSQL", tokenTSQL, 'T'},
    {"tokenUnknown", tokenUnknown, '?'},
    {"tokenEvil", tokenEvil, 'X'},
    {"tokenBackslash", tokenBackslash, '\\'},
    {"tokenUnaryOperator", tokenUnaryOperator, 'o'},
    {"tokenComparison", tokenComparison, '='},
    {"tokenWait", tokenWait, 'W'},
    {"tokenFiller", tokenFiller, 'H'},
};

}  // namespace vorsel::injection
