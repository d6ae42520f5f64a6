// Constant tables of the SQL-injection detector: the first-byte dispatch table of the tokenizer, the
// keyword table, the attack fingerprints, the low-quality fingerprints, the special five-token forms and
// the special function names. Constant data, maintained by hand (transcribed
// from the detector's reference tables; there is no generator); thread-safe, read-only.
#pragma once

#include <cstdint>
#include <string_view>

#include "injection/sqli_types.h"

namespace vorsel::injection::sqli_tables {

// The parsers the tokenizer dispatches to on the first byte of the remaining input.
enum class Parser : std::uint8_t {
  // Taken for byte 0x5c alone. Because it comes first it also has the value 0, which is what a
  // kCharMap element gets when its initializer is left out: a table one row short would still
  // compile, and byte 0xff would land here instead of at parseWord. Keep this in mind before
  // moving another parser to the front. A backslash outside a string can carry meaning, since some
  // MySQL versions accept \N as a spelling of NULL.
  parseBackslash,
  // Taken for "!" alone. The keyword table has four keys that begin with it: "!!" is a unary
  // operator, while "!<", "!=" and "!>" are comparisons. The first byte therefore picks the
  // parser, but the second byte is needed to pick the type. A lone "!" is not a key, so
  // LookupKeyword gives 0 for it.
  parseBangOperator,
  // Taken for "B" and "b", because SQL writes bit strings as b'0101'. The same two bytes also
  // begin ordinary words, such as BETWEEN (operator), BENCHMARK (function) and BEGIN (tokenTSQL).
  // Reaching this parser is therefore no proof of a literal: what follows the letter decides, and
  // the word case has to end in the same result as parseWord would give.
  parseBstring,
  // Taken for "[", which opens a bracketed name such as [order] in T-SQL. A name in brackets is
  // not a keyword even when its text is one. The closing "]" maps to parseOther when it is the
  // first remaining byte, so a bracket that is not consumed together with its "[" starts a token
  // of its own.
  parseBword,
  // Taken for ",". No key in kKeywords begins with a comma, so the type of this token cannot come
  // from LookupKeyword, which would return 0. A comma inside a string or a comment does not arrive
  // here, since it is consumed with the token that began before it.
  parseComma,
  // Taken for "-", which has several readings in SQL: a sign or minus, the key "-=", and "--",
  // which opens a comment to the end of the line. MySQL wants white space after "--" before it
  // counts as a comment, so "1--1" is 1 minus -1 there but 1 and a comment in ANSI SQL. That is
  // why "-" needs a route apart from "+", which has no comment form.
  parseDash,
  // Taken for "E" and "e", because PostgreSQL writes strings with backslash escapes as e'...'. In
  // E'a\'b' the middle quote is escaped and the string runs on to the last one. Ordinary words
  // such as EXEC, EXISTS, ELSE and EXCEPT arrive by the same route, so the letter needs a quote
  // right after it to count as a prefix.
  parseEstring,
  // Taken for "#", whose meaning depends on the flags of the run and so cannot be settled by this
  // table, which is the same for every run. With flagSQLMySQL it opens a comment that swallows the
  // rest of the line; with flagSQLAnsi it is an operator and the text after it is still tokenized.
  // A Reset with flags 0 selects the ANSI reading.
  parseHash,
  // Taken for "{", which opens escape clauses such as {fn now()} in ODBC and is also accepted by
  // MySQL around an expression. The brace has to be told apart from a parenthesis, because a name
  // may follow it that belongs to the clause and not to the expression. The character "{" occurs
  // in none of kSqlFingerprints.
  parseLeftBrace,
  // Taken for "(". The two parentheses have separate parsers because the side matters for the
  // match: "1&(1)" and "1)&(1" are different entries of kSqlFingerprints. A call such as
  // "sleep(1)" is routed four times: "s" to parseWord, "(" to this one, "1" to parseNumber and ")"
  // to parseRightParens.
  parseLeftParens,
  // Taken for "$", which SQL dialects use in unlike ways: $1.50 is a money literal in T-SQL, while
  // $$text$$ and $tag$text$tag$ are whole strings in PostgreSQL. Text between dollar tags may hold
  // quotes and keywords that must not become tokens, so the bytes after the first "$" decide how
  // far the token reaches. A "$" within a name, as in v$session, is not a first byte and does not
  // select this parser.
  parseMoney,
  // Taken for "N" and "n", the prefix of national strings such as N'abc'. Oracle also allows
  // nq'[...]'; as the first byte decides, that form arrives here and not at parseQstring. So do
  // plain words, among them NOT, NULL and NOW, which have types as different as unary operator,
  // variable and function in kKeywords.
  parseNQstring,
  // Taken for the ten digits and for ".", because .5 is a number in SQL; a "." with no digit after
  // it comes here as well. A sign is not part of this route: "-1" starts at parseDash and "+1" at
  // parseUnaryOperator. Hexadecimal numbers such as 0x1F begin with a digit, so they arrive here
  // and not at parseXstring.
  parseNumber,
  // Taken for "%" and "^". Do not read the split between this parser and parseOperator2 as a list
  // of the bytes that have two-byte keys: "%=" and "^=" are both in kKeywords although their first
  // bytes are routed here.
  parseOperator1,
  // Taken for seven bytes: "&", "*", ":", "<", "=", ">" and "|". Except for "=", each begins at
  // least one two-byte key, and the pair can change the type: "&&" and "||" are logic operators,
  // "<=" and "<>" comparisons, "::" and "<<" plain operators. The pair therefore has to be tried
  // before the single byte, or "<=" would become two tokens. The three-byte "<=>" of MySQL is not
  // a key.
  parseOperator2,
  // Taken for "?" and "]". The first is a parameter placeholder in many SQL interfaces; the second
  // comes here when no earlier token consumed it, for example in "1] or 1", where no "[" came
  // before. Neither byte begins a key of kKeywords, so a lookup gives no type for them.
  parseOther,
  // Taken for "Q" and "q", because Oracle writes strings as q'[it's]'. The byte after the quote
  // chooses the end: "[" is closed by "]" and a quote, while a byte such as "!" is closed by
  // itself and a quote. In the example the apostrophe in "it's" does not end the string. The words
  // QUARTER, QUOTE and QUOTENAME share this route.
  parseQstring,
  // Taken for "}". The character occurs in one entry of kSqlFingerprints, "}UE1k", where it comes
  // first. Such a start is possible because input may be a fragment that continues a query begun
  // elsewhere, so a closing brace can arrive without the opening one.
  parseRightBrace,
  // Taken for ")". The table keeps no state, so a ")" is routed here whether or not a "(" came
  // before it. That matters because the input is a fragment and may close a parenthesis of the
  // surrounding query: many attack fingerprints, such as "1)c" and "s)UE1", have ")" with no "("
  // ahead of it.
  parseRightParens,
  // Taken for ";", which ends one SQL statement and lets another follow in the same text. It has a
  // parser of its own because the break changes how the words after it are to be read: what
  // follows starts a new statement. No key begins with ";", so its type cannot come from
  // LookupKeyword.
  parseSemicolon,
  parseSlash,
  // Taken for both the double and the single quote. The parser must keep hold of which one it met,
  // since a string opened by one kind may contain the other; ParseStringCore takes the quote as a
  // parameter for that purpose. SQL also doubles a quote to put it inside a string, so 'it''s' is
  // one string and not two.
  parseString,
  // Taken for the backtick, which MySQL puts around names. It is kept apart from parseString
  // because the content is a name and not string data: `id` refers to a column, while 'id' is a
  // value. As with other quotes, a doubled backtick stands for one backtick inside the name.
  parseTick,
  // Taken for byte 0xef, the first UTF-8 byte of U+F000 to U+FFFF. The fullwidth apostrophe U+FF07
  // is EF BC 87, but fullwidth letters begin with the same byte, so at least the two bytes after
  // it must be checked. U+FFFD, which is EF BF BD, also starts here; once the last attempt of
  // IsSQLI has replaced it by a space, the same place in the text goes to parseWhite.
  parseUTFQuote,
  // Taken for "+" and "~". Despite the name, the operator need not be unary: "+" also stands
  // between two values, as in "1+2", and "+=" and "~*" are two-byte keys with the type
  // tokenOperator. The other bytes that can stand before a value, "-" and "!", have parsers of
  // their own.
  parseUnaryOperator,
  // Taken for "U" and "u", because standard SQL writes Unicode strings as U&'...', with UESCAPE
  // naming the escape character. It takes the letter, "&" and a quote together to make that form.
  // Everything else must fall back to a word, and much depends on it: UNION, UPDATE, USER and
  // USING all begin here, so a slip in this route would hide them from the keyword lookup.
  parseUstring,
  // Taken for "@". MySQL and T-SQL use it for variables, with "@@" for system ones such as
  // @@version, and MySQL lets the name be quoted. It is not a sure sign of a variable, however:
  // "@>" is a key with the type tokenOperator, the containment operator of PostgreSQL.
  parseVar,
  // Taken for 35 bytes: 0x00 to 0x20, 0x7f and 0xa0. NUL is among them, so it is routed like a
  // space and does not mark the end of the input, whose length comes from the string_view. Byte
  // 0xa0 is the no-break space of Latin-1; in UTF-8 that character is C2 A0, and its first byte
  // 0xc2 goes to parseWord.
  parseWhite,
  // Taken for 167 bytes: the letters other than B, E, N, Q, U and X, the underscore, and 0x80 to
  // 0xff without 0xa0 and 0xef. High bytes must be here for LookupKeyword to see words that are
  // not ASCII: "ſ" is C5 BF, so "ſelect" enters through 0xc5. The underscore is needed for keys
  // such as _UTF8 and _LATIN1. The six missing letters have prefix parsers, which see ordinary
  // words too.
  parseWord,
  // Taken for "X" and "x", because SQL writes hexadecimal strings as x'1F'. The digits allowed
  // differ from those of b'01', which is a reason to keep the two prefixes apart even though their
  // form is the same. The words XOR (logic operator), XPATH (function) and XP_EXECRESULTSET
  // (keyword) also begin here.
  parseXstring,
};

// Indexed by the byte value, so a char must be converted to an unsigned type first: where char is
// signed, byte 0xef is -17 and would read before the array. All 256 values have a row, so no byte
// needs a default case. Position alone ties a row to its byte; the hex value beside it is a
// comment, and a dropped or doubled row shifts all rows after it. Case is not folded, so change a
// letter in both places, for example 0x42 and 0x62.
inline constexpr Parser kCharMap[256] = {
    Parser::parseWhite,          // 0x00
    Parser::parseWhite,          // 0x01
    Parser::parseWhite,          // 0x02
    Parser::parseWhite,          // 0x03
    Parser::parseWhite,          // 0x04
    Parser::parseWhite,          // 0x05
    Parser::parseWhite,          // 0x06
    Parser::parseWhite,          // 0x07
    Parser::parseWhite,          // 0x08
    Parser::parseWhite,          // 0x09
    Parser::parseWhite,          // 0x0a
    Parser::parseWhite,          // 0x0b
    Parser::parseWhite,          // 0x0c
    Parser::parseWhite,          // 0x0d
    Parser::parseWhite,          // 0x0e
    Parser::parseWhite,          // 0x0f
    Parser::parseWhite,          // 0x10
    Parser::parseWhite,          // 0x11
    Parser::parseWhite,          // 0x12
    Parser::parseWhite,          // 0x13
    Parser::parseWhite,          // 0x14
    Parser::parseWhite,          // 0x15
    Parser::parseWhite,          // 0x16
    Parser::parseWhite,          // 0x17
    Parser::parseWhite,          // 0x18
    Parser::parseWhite,          // 0x19
    Parser::parseWhite,          // 0x1a
    Parser::parseWhite,          // 0x1b
    Parser::parseWhite,          // 0x1c
    Parser::parseWhite,          // 0x1d
    Parser::parseWhite,          // 0x1e
    Parser::parseWhite,          // 0x1f
    Parser::parseWhite,          // 0x20
    Parser::parseBangOperator,   // 0x21
    Parser::parseString,         // 0x22
    Parser::parseHash,           // 0x23
    Parser::parseMoney,          // 0x24
    Parser::parseOperator1,      // 0x25
    Parser::parseOperator2,      // 0x26
    Parser::parseString,         // 0x27
    Parser::parseLeftParens,     // 0x28
    Parser::parseRightParens,    // 0x29
    Parser::parseOperator2,      // 0x2a
    Parser::parseUnaryOperator,  // 0x2b
    Parser::parseComma,          // 0x2c
    Parser::parseDash,           // 0x2d
    Parser::parseNumber,         // 0x2e
    Parser::parseSlash,          // 0x2f
    Parser::parseNumber,         // 0x30
    Parser::parseNumber,         // 0x31
    Parser::parseNumber,         // 0x32
    Parser::parseNumber,         // 0x33
    Parser::parseNumber,         // 0x34
    Parser::parseNumber,         // 0x35
    Parser::parseNumber,         // 0x36
    Parser::parseNumber,         // 0x37
    Parser::parseNumber,         // 0x38
    Parser::parseNumber,         // 0x39
    Parser::parseOperator2,      // 0x3a
    Parser::parseSemicolon,      // 0x3b
    Parser::parseOperator2,      // 0x3c
    Parser::parseOperator2,      // 0x3d
    Parser::parseOperator2,      // 0x3e
    Parser::parseOther,          // 0x3f
    Parser::parseVar,            // 0x40
    Parser::parseWord,           // 0x41
    Parser::parseBstring,        // 0x42
    Parser::parseWord,           // 0x43
    Parser::parseWord,           // 0x44
    Parser::parseEstring,        // 0x45
    Parser::parseWord,           // 0x46
    Parser::parseWord,           // 0x47
    Parser::parseWord,           // 0x48
    Parser::parseWord,           // 0x49
    Parser::parseWord,           // 0x4a
    Parser::parseWord,           // 0x4b
    Parser::parseWord,           // 0x4c
    Parser::parseWord,           // 0x4d
    Parser::parseNQstring,       // 0x4e
    Parser::parseWord,           // 0x4f
    Parser::parseWord,           // 0x50
    Parser::parseQstring,        // 0x51
    Parser::parseWord,           // 0x52
    Parser::parseWord,           // 0x53
    Parser::parseWord,           // 0x54
    Parser::parseUstring,        // 0x55
    Parser::parseWord,           // 0x56
    Parser::parseWord,           // 0x57
    Parser::parseXstring,        // 0x58
    Parser::parseWord,           // 0x59
    Parser::parseWord,           // 0x5a
    Parser::parseBword,          // 0x5b
    Parser::parseBackslash,      // 0x5c
    Parser::parseOther,          // 0x5d
    Parser::parseOperator1,      // 0x5e
    Parser::parseWord,           // 0x5f
    Parser::parseTick,           // 0x60
    Parser::parseWord,           // 0x61
    Parser::parseBstring,        // 0x62
    Parser::parseWord,           // 0x63
    Parser::parseWord,           // 0x64
    Parser::parseEstring,        // 0x65
    Parser::parseWord,           // 0x66
    Parser::parseWord,           // 0x67
    Parser::parseWord,           // 0x68
    Parser::parseWord,           // 0x69
    Parser::parseWord,           // 0x6a
    Parser::parseWord,           // 0x6b
    Parser::parseWord,           // 0x6c
    Parser::parseWord,           // 0x6d
    Parser::parseNQstring,       // 0x6e
    Parser::parseWord,           // 0x6f
    Parser::parseWord,           // 0x70
    Parser::parseQstring,        // 0x71
    Parser::parseWord,           // 0x72
    Parser::parseWord,           // 0x73
    Parser::parseWord,           // 0x74
    Parser::parseUstring,        // 0x75
    Parser::parseWord,           // 0x76
    Parser::parseWord,           // 0x77
    Parser::parseXstring,        // 0x78
    Parser::parseWord,           // 0x79
    Parser::parseWord,           // 0x7a
    Parser::parseLeftBrace,      // 0x7b
    Parser::parseOperator2,      // 0x7c
    Parser::parseRightBrace,     // 0x7d
    Parser::parseUnaryOperator,  // 0x7e
    Parser::parseWhite,          // 0x7f
    Parser::parseWord,           // 0x80
    Parser::parseWord,           // 0x81
    Parser::parseWord,           // 0x82
    Parser::parseWord,           // 0x83
    Parser::parseWord,           // 0x84
    Parser::parseWord,           // 0x85
    Parser::parseWord,           // 0x86
    Parser::parseWord,           // 0x87
    Parser::parseWord,           // 0x88
    Parser::parseWord,           // 0x89
    Parser::parseWord,           // 0x8a
    Parser::parseWord,           // 0x8b
    Parser::parseWord,           // 0x8c
    Parser::parseWord,           // 0x8d
    Parser::parseWord,           // 0x8e
    Parser::parseWord,           // 0x8f
    Parser::parseWord,           // 0x90
    Parser::parseWord,           // 0x91
    Parser::parseWord,           // 0x92
    Parser::parseWord,           // 0x93
    Parser::parseWord,           // 0x94
    Parser::parseWord,           // 0x95
    Parser::parseWord,           // 0x96
    Parser::parseWord,           // 0x97
    Parser::parseWord,           // 0x98
    Parser::parseWord,           // 0x99
    Parser::parseWord,           // 0x9a
    Parser::parseWord,           // 0x9b
    Parser::parseWord,           // 0x9c
    Parser::parseWord,           // 0x9d
    Parser::parseWord,           // 0x9e
    Parser::parseWord,           // 0x9f
    Parser::parseWhite,          // 0xa0
    Parser::parseWord,           // 0xa1
    Parser::parseWord,           // 0xa2
    Parser::parseWord,           // 0xa3
    Parser::parseWord,           // 0xa4
    Parser::parseWord,           // 0xa5
    Parser::parseWord,           // 0xa6
    Parser::parseWord,           // 0xa7
    Parser::parseWord,           // 0xa8
    Parser::parseWord,           // 0xa9
    Parser::parseWord,           // 0xaa
    Parser::parseWord,           // 0xab
    Parser::parseWord,           // 0xac
    Parser::parseWord,           // 0xad
    Parser::parseWord,           // 0xae
    Parser::parseWord,           // 0xaf
    Parser::parseWord,           // 0xb0
    Parser::parseWord,           // 0xb1
    Parser::parseWord,           // 0xb2
    Parser::parseWord,           // 0xb3
    Parser::parseWord,           // 0xb4
    Parser::parseWord,           // 0xb5
    Parser::parseWord,           // 0xb6
    Parser::parseWord,           // 0xb7
    Parser::parseWord,           // 0xb8
    Parser::parseWord,           // 0xb9
    Parser::parseWord,           // 0xba
    Parser::parseWord,           // 0xbb
    Parser::parseWord,           // 0xbc
    Parser::parseWord,           // 0xbd
    Parser::parseWord,           // 0xbe
    Parser::parseWord,           // 0xbf
    Parser::parseWord,           // 0xc0
    Parser::parseWord,           // 0xc1
    Parser::parseWord,           // 0xc2
    Parser::parseWord,           // 0xc3
    Parser::parseWord,           // 0xc4
    Parser::parseWord,           // 0xc5
    Parser::parseWord,           // 0xc6
    Parser::parseWord,           // 0xc7
    Parser::parseWord,           // 0xc8
    Parser::parseWord,           // 0xc9
    Parser::parseWord,           // 0xca
    Parser::parseWord,           // 0xcb
    Parser::parseWord,           // 0xcc
    Parser::parseWord,           // 0xcd
    Parser::parseWord,           // 0xce
    Parser::parseWord,           // 0xcf
    Parser::parseWord,           // 0xd0
    Parser::parseWord,           // 0xd1
    Parser::parseWord,           // 0xd2
    Parser::parseWord,           // 0xd3
    Parser::parseWord,           // 0xd4
    Parser::parseWord,           // 0xd5
    Parser::parseWord,           // 0xd6
    Parser::parseWord,           // 0xd7
    Parser::parseWord,           // 0xd8
    Parser::parseWord,           // 0xd9
    Parser::parseWord,           // 0xda
    Parser::parseWord,           // 0xdb
    Parser::parseWord,           // 0xdc
    Parser::parseWord,           // 0xdd
    Parser::parseWord,           // 0xde
    Parser::parseWord,           // 0xdf
    Parser::parseWord,           // 0xe0
    Parser::parseWord,           // 0xe1
    Parser::parseWord,           // 0xe2
    Parser::parseWord,           // 0xe3
    Parser::parseWord,           // 0xe4
    Parser::parseWord,           // 0xe5
    Parser::parseWord,           // 0xe6
    Parser::parseWord,           // 0xe7
    Parser::parseWord,           // 0xe8
    Parser::parseWord,           // 0xe9
    Parser::parseWord,           // 0xea
    Parser::parseWord,           // 0xeb
    Parser::parseWord,           // 0xec
    Parser::parseWord,           // 0xed
    Parser::parseWord,           // 0xee
    Parser::parseUTFQuote,       // 0xef
    Parser::parseWord,           // 0xf0
    Parser::parseWord,           // 0xf1
    Parser::parseWord,           // 0xf2
    Parser::parseWord,           // 0xf3
    Parser::parseWord,           // 0xf4
    Parser::parseWord,           // 0xf5
    Parser::parseWord,           // 0xf6
    Parser::parseWord,           // 0xf7
    Parser::parseWord,           // 0xf8
    Parser::parseWord,           // 0xf9
    Parser::parseWord,           // 0xfa
    Parser::parseWord,           // 0xfb
    Parser::parseWord,           // 0xfc
    Parser::parseWord,           // 0xfd
    Parser::parseWord,           // 0xfe
    Parser::parseWord,           // 0xff
};

// One key with its token type. The view refers to a string literal, which lives as long as the
// program, so entries can be copied and kept freely. An entry left out at the end of the array
// would still exist, with an empty word and type 0.
struct KeywordEntry {
  // The key in the exact form the lookup compares, which is after upper-casing: a key with a
  // lower-case letter could not be found. Words of a phrase are parted by one space, as
  // SqliToken::SetJoined builds them, so "ORDER BY" is found but the same words with two spaces
  // are not. A key may be at most kMaxKeywordLength bytes; MASTER_SSL_VERIFY_SERVER_CERT has
  // exactly 29. A longer key needs that constant raised, and the buffer of SqliToken (2 * 29 + 4 =
  // 62 bytes) grows with it.
  std::string_view word;
  // Must be one single type bit. 0 is ruled out because LookupKeyword returns it for a word that
  // is not a key, and a combination of bits is ruled out because TypeCode turns it into '\0',
  // which would spoil the fingerprint.
  std::uint32_t type;
};

// Grouped by type, with byte order inside each group but not over the whole table: EXCEPT follows
// ZEROFILL. A binary search over it as it stands would miss keys. Look through all groups before
// adding a word, since a lookup can give it just one type. Phrases may differ in type from their
// first word: GROUP is a bareword but "GROUP BY" a tokenGroup. Partial phrases such as "IS NOT
// DISTINCT" let a join of two texts at a time reach "IS NOT DISTINCT FROM". SELSELECTECT becomes
// SELECT once the inner SELECT is deleted.
inline constexpr KeywordEntry kKeywords[1012] = {
    {"ABORT", tokenKeyword},
    {"ACCESSIBLE", tokenKeyword},
    {"AGAINST", tokenKeyword},
    {"ALL_USERS", tokenKeyword},
    {"ALTER", tokenKeyword},
    {"ALTER DOMAIN", tokenKeyword},
    {"ALTER TABLE", tokenKeyword},
    {"AS", tokenKeyword},
    {"ASC", tokenKeyword},
    {"ASENSITIVE", tokenKeyword},
    {"AT TIME ZONE", tokenKeyword},
    {"AUTOINCREMENT", tokenKeyword},
    {"BLOB", tokenKeyword},
    {"BOTH", tokenKeyword},
    {"CASCADE", tokenKeyword},
    {"COLUMN", tokenKeyword},
    {"CONDITION", tokenKeyword},
    {"CONSTRAINT", tokenKeyword},
    {"CONTINUE", tokenKeyword},
    {"COUNT_BIG", tokenKeyword},
    {"CROSS JOIN", tokenKeyword},
    {"CURSOR", tokenKeyword},
    {"DATABASES", tokenKeyword},
    {"DAY_HOUR", tokenKeyword},
    {"DAY_MICROSECOND", tokenKeyword},
    {"DAY_MINUTE", tokenKeyword},
    {"DAY_SECOND", tokenKeyword},
    {"DEC", tokenKeyword},
    {"DEFAULT", tokenKeyword},
    {"DELAY", tokenKeyword},
    {"DELAYED", tokenKeyword},
    {"DESC", tokenKeyword},
    {"DESCRIBE", tokenKeyword},
    {"DETERMINISTIC", tokenKeyword},
    {"DISTINCT", tokenKeyword},
    {"DISTINCTROW", tokenKeyword},
    {"EACH", tokenKeyword},
    {"ELSE", tokenKeyword},
    {"ELSEIF", tokenKeyword},
    {"ENCLOSED", tokenKeyword},
    {"ESCAPED", tokenKeyword},
    {"EXPLAIN", tokenKeyword},
    {"FETCH", tokenKeyword},
    {"FFROMROM", tokenKeyword},
    {"FOR UPDATE", tokenKeyword},
    {"FOR UPDATE NOWAIT", tokenKeyword},
    {"FOR UPDATE OF", tokenKeyword},
    {"FOR UPDATE SKIP", tokenKeyword},
    {"FOR UPDATE SKIP LOCKED", tokenKeyword},
    {"FOR UPDATE WAIT", tokenKeyword},
    {"FORCE", tokenKeyword},
    {"FOREIGN", tokenKeyword},
    {"FRFROMOM", tokenKeyword},
    {"FROFROMM", tokenKeyword},
    {"FROM", tokenKeyword},
    {"FULL JOIN", tokenKeyword},
    {"FULL OUTER", tokenKeyword},
    {"FULL OUTER JOIN", tokenKeyword},
    {"FULLTEXT", tokenKeyword},
    {"FUNCTION", tokenKeyword},
    {"GRANT", tokenKeyword},
    {"HIGH_PRIORITY", tokenKeyword},
    {"HOUR_MICROSECOND", tokenKeyword},
    {"HOUR_MINUTE", tokenKeyword},
    {"HOUR_SECOND", tokenKeyword},
    {"IGNORE", tokenKeyword},
    {"IN", tokenKeyword},
    {"IN BOOLEAN MODE", tokenKeyword},
    {"INDEX", tokenKeyword},
    {"INFILE", tokenKeyword},
    {"INNER", tokenKeyword},
    {"INNER JOIN", tokenKeyword},
    {"INOUT", tokenKeyword},
    {"INSENSITIVE", tokenKeyword},
    {"INTERVAL", tokenKeyword},
    {"INTO", tokenKeyword},
    {"INTO DUMPFILE", tokenKeyword},
    {"INTO OUTFILE", tokenKeyword},
    {"ITERATE", tokenKeyword},
    {"JOIN", tokenKeyword},
    {"KEYS", tokenKeyword},
    {"KILL", tokenKeyword},
    {"LEADING", tokenKeyword},
    {"LEFT JOIN", tokenKeyword},
    {"LEFT OUTER", tokenKeyword},
    {"LEFT OUTER JOIN", tokenKeyword},
    {"LINEAR", tokenKeyword},
    {"LINES", tokenKeyword},
    {"LOAD", tokenKeyword},
    {"LOCK IN SHARE MODE", tokenKeyword},
    {"LOCK TABLE", tokenKeyword},
    {"LOCK TABLES", tokenKeyword},
    {"LONGBLOB", tokenKeyword},
    {"LONGTEXT", tokenKeyword},
    {"LOOP", tokenKeyword},
    {"LOW_PRIORITY", tokenKeyword},
    {"MASTER_BIND", tokenKeyword},
    {"MASTER_SSL_VERIFY_SERVER_CERT", tokenKeyword},
    {"MATCH", tokenKeyword},
    {"MAXVALUE", tokenKeyword},
    {"MEDIUMBLOB", tokenKeyword},
    {"MEDIUMINT", tokenKeyword},
    {"MEDIUMTEXT", tokenKeyword},
    {"MERGE", tokenKeyword},
    {"MIDDLEINT", tokenKeyword},
    {"MINUTE_MICROSECOND", tokenKeyword},
    {"MINUTE_SECOND", tokenKeyword},
    {"MODIFIES", tokenKeyword},
    {"NATURAL FULL", tokenKeyword},
    {"NATURAL FULL OUTER JOIN", tokenKeyword},
    {"NATURAL INNER", tokenKeyword},
    {"NATURAL JOIN", tokenKeyword},
    {"NATURAL LEFT", tokenKeyword},
    {"NATURAL LEFT OUTER", tokenKeyword},
    {"NATURAL LEFT OUTER JOIN", tokenKeyword},
    {"NATURAL OUTER", tokenKeyword},
    {"NATURAL RIGHT", tokenKeyword},
    {"NATURAL RIGHT OUTER JOIN", tokenKeyword},
    {"NEXT VALUE FOR", tokenKeyword},
    {"NOT IN", tokenKeyword},
    {"NOTNULL", tokenKeyword},
    {"NOWAIT", tokenKeyword},
    {"NO_WRITE_TO_BINLOG", tokenKeyword},
    {"OFFSET", tokenKeyword},
    {"ONE_SHOT", tokenKeyword},
    {"OPEN", tokenKeyword},
    {"OPTIMIZE", tokenKeyword},
    {"OPTION", tokenKeyword},
    {"OPTIONALLY", tokenKeyword},
    {"OUTFILE", tokenKeyword},
    {"OWN3D", tokenKeyword},
    {"PARTITION", tokenKeyword},
    {"PRECISION", tokenKeyword},
    {"PREVIOUS VALUE FOR", tokenKeyword},
    {"PRIMARY", tokenKeyword},
    {"PROCEDURE", tokenKeyword},
    {"PURGE", tokenKeyword},
    {"RANGE", tokenKeyword},
    {"READ WRITE", tokenKeyword},
    {"READS", tokenKeyword},
    {"READ_WRITE", tokenKeyword},
    {"REFERENCES", tokenKeyword},
    {"RELEASE", tokenKeyword},
    {"RENAME", tokenKeyword},
    {"REPEAT", tokenKeyword},
    {"REPLACE", tokenKeyword},
    {"REQUIRE", tokenKeyword},
    {"RESIGNAL", tokenKeyword},
    {"RESTRICT", tokenKeyword},
    {"RETURN", tokenKeyword},
    {"REVOKE", tokenKeyword},
    {"RIGHT JOIN", tokenKeyword},
    {"RIGHT OUTER", tokenKeyword},
    {"RIGHT OUTER JOIN", tokenKeyword},
    {"SCHEMA", tokenKeyword},
    {"SCHEMAS", tokenKeyword},
    {"SECOND_MICROSECOND", tokenKeyword},
    {"SENSITIVE", tokenKeyword},
    {"SEPARATOR", tokenKeyword},
    {"SIGNAL", tokenKeyword},
    {"SIMILAR", tokenKeyword},
    {"SPATIAL", tokenKeyword},
    {"SPECIFIC", tokenKeyword},
    {"SQL", tokenKeyword},
    {"SQLEXCEPTION", tokenKeyword},
    {"SQLSTATE", tokenKeyword},
    {"SQLWARNING", tokenKeyword},
    {"SQL_BIG_RESULT", tokenKeyword},
    {"SQL_BUFFER_RESULT", tokenKeyword},
    {"SQL_CACHE", tokenKeyword},
    {"SQL_CALC_FOUND_ROWS", tokenKeyword},
    {"SQL_NO_CACHE", tokenKeyword},
    {"SQL_SMALL_RESULT", tokenKeyword},
    {"SSL", tokenKeyword},
    {"STARTING", tokenKeyword},
    {"STRAIGHT_JOIN", tokenKeyword},
    {"SYSCOLUMNS", tokenKeyword},
    {"SYSOBJECTS", tokenKeyword},
    {"SYSUSERS", tokenKeyword},
    {"TERMINATED", tokenKeyword},
    {"THEN", tokenKeyword},
    {"TIME", tokenKeyword},
    {"TINYBLOB", tokenKeyword},
    {"TINYINT", tokenKeyword},
    {"TINYTEXT", tokenKeyword},
    {"TOP", tokenKeyword},
    {"TRIGGER", tokenKeyword},
    {"UNDO", tokenKeyword},
    {"UNLOCK", tokenKeyword},
    {"UNSIGNED", tokenKeyword},
    {"USAGE", tokenKeyword},
    {"UTC_DATE", tokenKeyword},
    {"UTC_TIME", tokenKeyword},
    {"UTC_TIMESTAMP", tokenKeyword},
    {"VALUES", tokenKeyword},
    {"VARBINARY", tokenKeyword},
    {"VARCHARACTER", tokenKeyword},
    {"VARYING", tokenKeyword},
    {"WAIT", tokenKeyword},
    {"WHEN", tokenKeyword},
    {"WHERE", tokenKeyword},
    {"WHERWHEREE", tokenKeyword},
    {"WHEWHERERE", tokenKeyword},
    {"WHWHEREERE", tokenKeyword},
    {"WITH ROLLUP", tokenKeyword},
    {"WWHEREHERE", tokenKeyword},
    {"XP_EXECRESULTSET", tokenKeyword},
    {"YEAR_MONTH", tokenKeyword},
    {"ZEROFILL", tokenKeyword},
    {"EXCEPT", tokenUnion},
    {"INTERSECT", tokenUnion},
    {"INTERSECT ALL", tokenUnion},
    {"UNION", tokenUnion},
    {"UNION ALL", tokenUnion},
    {"UNION ALL DISTINCT", tokenUnion},
    {"UNION DISTINCT", tokenUnion},
    {"UNION DISTINCT ALL", tokenUnion},
    {"UNIOUNIONN", tokenUnion},
    {"UNIOUNIONN ALL", tokenUnion},
    {"UNIUNIONON", tokenUnion},
    {"UNIUNIONON ALL", tokenUnion},
    {"UNI_ON", tokenUnion},
    {"UNUNIONION", tokenUnion},
    {"UNUNIONION ALL", tokenUnion},
    {"UUNIONNION", tokenUnion},
    {"UUNIONNION ALL", tokenUnion},
    {"GROUP BY", tokenGroup},
    {"HAVING", tokenGroup},
    {"LIMIT", tokenGroup},
    {"ORDER BY", tokenGroup},
    {"OWN3D BY", tokenGroup},
    {"PARTITION BY", tokenGroup},
    {"CASE", tokenExpression},
    {"CREATE", tokenExpression},
    {"EXECUTE AS", tokenExpression},
    {"EXECUTE AS LOGIN", tokenExpression},
    {"INSERT", tokenExpression},
    {"INSERT DELAYED", tokenExpression},
    {"INSERT HIGH_PRIORITY", tokenExpression},
    {"INSERT IGNORE", tokenExpression},
    {"INSERT LOW_PRIORITY", tokenExpression},
    {"RAISEERROR", tokenExpression},
    {"SELECSELECTT", tokenExpression},
    {"SELECT", tokenExpression},
    {"SELECT ALL", tokenExpression},
    {"SELECT DISTINCT", tokenExpression},
    {"SELESELECTCT", tokenExpression},
    {"SELSELECTECT", tokenExpression},
    {"SESELECTLECT", tokenExpression},
    {"SSELECTELECT", tokenExpression},
    {"UPDATE", tokenExpression},
    {"ANYARRAY", tokenSQLType},
    {"ANYELEMENT", tokenSQLType},
    {"ANYNONARRY", tokenSQLType},
    {"BIGINT", tokenSQLType},
    {"BIGSERIAL", tokenSQLType},
    {"BINARY", tokenSQLType},
    {"BOOLEAN", tokenSQLType},
    {"BYTEA", tokenSQLType},
    {"CHARACTER", tokenSQLType},
    {"CHARACTER VARYING", tokenSQLType},
    {"CSTRING", tokenSQLType},
    {"DECIMAL", tokenSQLType},
    {"DOUBLE", tokenSQLType},
    {"DOUBLE PRECISION", tokenSQLType},
    {"FLOAT", tokenSQLType},
    {"FLOAT4", tokenSQLType},
    {"FLOAT8", tokenSQLType},
    {"INT", tokenSQLType},
    {"INT1", tokenSQLType},
    {"INT2", tokenSQLType},
    {"INT3", tokenSQLType},
    {"INT4", tokenSQLType},
    {"INT8", tokenSQLType},
    {"INTEGER", tokenSQLType},
    {"MONEY", tokenSQLType},
    {"NUMERIC", tokenSQLType},
    {"OID", tokenSQLType},
    {"REAL", tokenSQLType},
    {"REGCLASS", tokenSQLType},
    {"REGCONFIG", tokenSQLType},
    {"REGDICTIONARY", tokenSQLType},
    {"REGOPER", tokenSQLType},
    {"REGOPERATOR", tokenSQLType},
    {"REGPROC", tokenSQLType},
    {"REGPROCEDURE", tokenSQLType},
    {"REGTYPE", tokenSQLType},
    {"SERIAL", tokenSQLType},
    {"SERIAL2", tokenSQLType},
    {"SERIAL4", tokenSQLType},
    {"SERIAL8", tokenSQLType},
    {"SMALLINT", tokenSQLType},
    {"SMALLSERIAL", tokenSQLType},
    {"TEXT", tokenSQLType},
    {"TIMESTAMP", tokenSQLType},
    {"VARCHAR", tokenSQLType},
    {"VOID", tokenSQLType},
    {"_ARMSCII8", tokenSQLType},
    {"_ASCII", tokenSQLType},
    {"_BIG5", tokenSQLType},
    {"_BINARY", tokenSQLType},
    {"_CP1250", tokenSQLType},
    {"_CP1251", tokenSQLType},
    {"_CP1257", tokenSQLType},
    {"_CP850", tokenSQLType},
    {"_CP852", tokenSQLType},
    {"_CP866", tokenSQLType},
    {"_CP932", tokenSQLType},
    {"_DEC8", tokenSQLType},
    {"_EUCJPMS", tokenSQLType},
    {"_EUCKR", tokenSQLType},
    {"_GB2312", tokenSQLType},
    {"_GBK", tokenSQLType},
    {"_GEOSTD8", tokenSQLType},
    {"_GREEK", tokenSQLType},
    {"_HEBREW", tokenSQLType},
    {"_HP8", tokenSQLType},
    {"_KEYBCS2", tokenSQLType},
    {"_KOI8R", tokenSQLType},
    {"_KOI8U", tokenSQLType},
    {"_LATIN1", tokenSQLType},
    {"_LATIN2", tokenSQLType},
    {"_LATIN5", tokenSQLType},
    {"_LATIN7", tokenSQLType},
    {"_MACCE", tokenSQLType},
    {"_MACROMAN", tokenSQLType},
    {"_SJIS", tokenSQLType},
    {"_SWE7", tokenSQLType},
    {"_TIS620", tokenSQLType},
    {"_UJIS", tokenSQLType},
    {"_USC2", tokenSQLType},
    {"_UTF8", tokenSQLType},
    {"ABS", tokenFunction},
    {"ACOS", tokenFunction},
    {"ADDDATE", tokenFunction},
    {"ADDTIME", tokenFunction},
    {"AES_DECRYPT", tokenFunction},
    {"AES_ENCRYPT", tokenFunction},
    {"AGE", tokenFunction},
    {"ANALYZE", tokenFunction},
    {"ANY", tokenFunction},
    {"APPLOCK_MODE", tokenFunction},
    {"APPLOCK_TEST", tokenFunction},
    {"APP_NAME", tokenFunction},
    {"ARRAY_AGG", tokenFunction},
    {"ARRAY_CAT", tokenFunction},
    {"ARRAY_DIM", tokenFunction},
    {"ARRAY_FILL", tokenFunction},
    {"ARRAY_LENGTH", tokenFunction},
    {"ARRAY_LOWER", tokenFunction},
    {"ARRAY_NDIMS", tokenFunction},
    {"ARRAY_PREPEND", tokenFunction},
    {"ARRAY_TO_JSON", tokenFunction},
    {"ARRAY_TO_STRING", tokenFunction},
    {"ARRAY_UPPER", tokenFunction},
    {"ASCII", tokenFunction},
    {"ASIN", tokenFunction},
    {"ASSEMBLYPROPERTY", tokenFunction},
    {"ASYMKEY_ID", tokenFunction},
    {"ATAN", tokenFunction},
    {"ATAN2", tokenFunction},
    {"AVG", tokenFunction},
    {"BENCHMARK", tokenFunction},
    {"BIN", tokenFunction},
    {"BINBINARY", tokenFunction},
    {"BIT_AND", tokenFunction},
    {"BIT_COUNT", tokenFunction},
    {"BIT_LENGTH", tokenFunction},
    {"BIT_OR", tokenFunction},
    {"BIT_XOR", tokenFunction},
    {"BOOL_AND", tokenFunction},
    {"BOOL_OR", tokenFunction},
    {"BTRIM", tokenFunction},
    {"CAST", tokenFunction},
    {"CBOOL", tokenFunction},
    {"CBRT", tokenFunction},
    {"CBYTE", tokenFunction},
    {"CCUR", tokenFunction},
    {"CDATE", tokenFunction},
    {"CDBL", tokenFunction},
    {"CEIL", tokenFunction},
    {"CEILING", tokenFunction},
    {"CERTENCODED", tokenFunction},
    {"CERTPRIVATEKEY", tokenFunction},
    {"CERT_ID", tokenFunction},
    {"CERT_PROPERTY", tokenFunction},
    {"CHANGES", tokenFunction},
    {"CHAR", tokenFunction},
    {"CHARACTER_LENGTH", tokenFunction},
    {"CHARINDEX", tokenFunction},
    {"CHARSET", tokenFunction},
    {"CHAR_LENGTH", tokenFunction},
    {"CHDIR", tokenFunction},
    {"CHDRIVE", tokenFunction},
    {"CHECKSUM_AGG", tokenFunction},
    {"CHOOSE", tokenFunction},
    {"CHR", tokenFunction},
    {"CINT", tokenFunction},
    {"CLNG", tokenFunction},
    {"CLOCK_TIMESTAMP", tokenFunction},
    {"COALESCE", tokenFunction},
    {"COERCIBILITY", tokenFunction},
    {"COLLATION", tokenFunction},
    {"COLLATIONPROPERTY", tokenFunction},
    {"COLUMNPROPERTY", tokenFunction},
    {"COLUMNS_UPDATED", tokenFunction},
    {"COL_LENGTH", tokenFunction},
    {"COL_NAME", tokenFunction},
    {"COMPRESS", tokenFunction},
    {"CONCAT", tokenFunction},
    {"CONCAT_WS", tokenFunction},
    {"CONNECTION_ID", tokenFunction},
    {"CONV", tokenFunction},
    {"CONVERT", tokenFunction},
    {"CONVERT_FROM", tokenFunction},
    {"CONVERT_TO", tokenFunction},
    {"CONVERT_TZ", tokenFunction},
    {"COS", tokenFunction},
    {"COT", tokenFunction},
    {"COUNT", tokenFunction},
    {"CRC32", tokenFunction},
    {"CSNG", tokenFunction},
    {"CTXSYS.DRITHSX.SN", tokenFunction},
    {"CUME_DIST", tokenFunction},
    {"CURDATE", tokenFunction},
    {"CURDIR", tokenFunction},
    {"CURRENTUSER", tokenFunction},
    {"CURRENT_DATABASE", tokenFunction},
    {"CURRENT_QUERY", tokenFunction},
    {"CURRENT_SCHEMA", tokenFunction},
    {"CURRENT_SCHEMAS", tokenFunction},
    {"CURRENT_SETTING", tokenFunction},
    {"CURRVAL", tokenFunction},
    {"CURSOR_STATUS", tokenFunction},
    {"CURTIME", tokenFunction},
    {"CVAR", tokenFunction},
    {"DATABASEPROPERTYEX", tokenFunction},
    {"DATABASE_PRINCIPAL_ID", tokenFunction},
    {"DATALENGTH", tokenFunction},
    {"DATE", tokenFunction},
    {"DATEADD", tokenFunction},
    {"DATEDIFF", tokenFunction},
    {"DATEFROMPARTS", tokenFunction},
    {"DATENAME", tokenFunction},
    {"DATEPART", tokenFunction},
    {"DATESERIAL", tokenFunction},
    {"DATETIME2FROMPARTS", tokenFunction},
    {"DATETIMEFROMPARTS", tokenFunction},
    {"DATETIMEOFFSETFROMPARTS", tokenFunction},
    {"DATEVALUE", tokenFunction},
    {"DATE_ADD", tokenFunction},
    {"DATE_FORMAT", tokenFunction},
    {"DATE_PART", tokenFunction},
    {"DATE_SUB", tokenFunction},
    {"DATE_TRUNC", tokenFunction},
    {"DAVG", tokenFunction},
    {"DAY", tokenFunction},
    {"DAYNAME", tokenFunction},
    {"DAYOFMONTH", tokenFunction},
    {"DAYOFWEEK", tokenFunction},
    {"DAYOFYEAR", tokenFunction},
    {"DBMS_LOCK.SLEEP", tokenFunction},
    {"DBMS_PIPE.RECEIVE_MESSAGE", tokenFunction},
    {"DBMS_UTILITY.SQLID_TO_SQLHASH", tokenFunction},
    {"DB_ID", tokenFunction},
    {"DB_NAME", tokenFunction},
    {"DCOUNT", tokenFunction},
    {"DECODE", tokenFunction},
    {"DECRYPTBYASMKEY", tokenFunction},
    {"DECRYPTBYCERT", tokenFunction},
    {"DECRYPTBYKEY", tokenFunction},
    {"DECRYPTBYKEYAUTOCERT", tokenFunction},
    {"DECRYPTBYPASSPHRASE", tokenFunction},
    {"DEGREES", tokenFunction},
    {"DENSE_RANK", tokenFunction},
    {"DES_DECRYPT", tokenFunction},
    {"DES_ENCRYPT", tokenFunction},
    {"DFIRST", tokenFunction},
    {"DIFFERENCE", tokenFunction},
    {"DLAST", tokenFunction},
    {"DLOOKUP", tokenFunction},
    {"DMAX", tokenFunction},
    {"DMIN", tokenFunction},
    {"DSUM", tokenFunction},
    {"ELT", tokenFunction},
    {"ENCODE", tokenFunction},
    {"ENCRYPT", tokenFunction},
    {"ENCRYPTBYASMKEY", tokenFunction},
    {"ENCRYPTBYCERT", tokenFunction},
    {"ENCRYPTBYKEY", tokenFunction},
    {"ENCRYPTBYPASSPHRASE", tokenFunction},
    {"ENUM_FIRST", tokenFunction},
    {"ENUM_LAST", tokenFunction},
    {"ENUM_RANGE", tokenFunction},
    {"EOMONTH", tokenFunction},
    {"EVENTDATA", tokenFunction},
    {"EXISTS", tokenFunction},
    {"EXP", tokenFunction},
    {"EXPORT_SET", tokenFunction},
    {"EXTRACT", tokenFunction},
    {"EXTRACTVALUE", tokenFunction},
    {"EXTRACT_VALUE", tokenFunction},
    {"FIELD", tokenFunction},
    {"FILEDATETIME", tokenFunction},
    {"FILEGROUPPROPERTY", tokenFunction},
    {"FILEGROUP_ID", tokenFunction},
    {"FILEGROUP_NAME", tokenFunction},
    {"FILELEN", tokenFunction},
    {"FILEPROPERTY", tokenFunction},
    {"FILETOBLOB", tokenFunction},
    {"FILETOCLOB", tokenFunction},
    {"FILE_ID", tokenFunction},
    {"FILE_IDEX", tokenFunction},
    {"FILE_NAME", tokenFunction},
    {"FIND_IN_SET", tokenFunction},
    {"FIRST_VALUE", tokenFunction},
    {"FLOOR", tokenFunction},
    {"FN_VIRTUALFILESTATS", tokenFunction},
    {"FORMAT", tokenFunction},
    {"FOUND_ROWS", tokenFunction},
    {"FROM_BASE64", tokenFunction},
    {"FROM_DAYS", tokenFunction},
    {"FROM_UNIXTIME", tokenFunction},
    {"FULLTEXTCATALOGPROPERTY", tokenFunction},
    {"FULLTEXTSERVICEPROPERTY", tokenFunction},
    {"GENERATE_SERIES", tokenFunction},
    {"GENERATE_SUBSCRIPTS", tokenFunction},
    {"GETATTR", tokenFunction},
    {"GETDATE", tokenFunction},
    {"GETUTCDATE", tokenFunction},
    {"GET_BIT", tokenFunction},
    {"GET_BYTE", tokenFunction},
    {"GET_FORMAT", tokenFunction},
    {"GET_LOCK", tokenFunction},
    {"GREATEST", tokenFunction},
    {"GROUPING", tokenFunction},
    {"GROUPING_ID", tokenFunction},
    {"GROUP_CONCAT", tokenFunction},
    {"HASHBYTES", tokenFunction},
    {"HAS_PERMS_BY_NAME", tokenFunction},
    {"HEX", tokenFunction},
    {"HOST_NAME", tokenFunction},
    {"HOUR", tokenFunction},
    {"IDENTIFY", tokenFunction},
    {"IDENT_CURRENT", tokenFunction},
    {"IDENT_INCR", tokenFunction},
    {"IDENT_SEED", tokenFunction},
    {"IF", tokenFunction},
    {"IF EXISTS", tokenFunction},
    {"IF NOT", tokenFunction},
    {"IF NOT EXISTS", tokenFunction},
    {"IFF", tokenFunction},
    {"IFNULL", tokenFunction},
    {"IIF", tokenFunction},
    {"INDEXKEY_PROPERTY", tokenFunction},
    {"INDEXPROPERTY", tokenFunction},
    {"INDEX_COL", tokenFunction},
    {"INET_ATON", tokenFunction},
    {"INET_NTOA", tokenFunction},
    {"INITCAP", tokenFunction},
    {"INSTR", tokenFunction},
    {"INSTRREV", tokenFunction},
    {"ISDATE", tokenFunction},
    {"ISEMPTY", tokenFunction},
    {"ISFINITE", tokenFunction},
    {"ISNULL", tokenFunction},
    {"ISNUMERIC", tokenFunction},
    {"IS_FREE_LOCK", tokenFunction},
    {"IS_MEMBER", tokenFunction},
    {"IS_OBJECTSIGNED", tokenFunction},
    {"IS_ROLEMEMBER", tokenFunction},
    {"IS_SRVROLEMEMBER", tokenFunction},
    {"IS_USED_LOCK", tokenFunction},
    {"JSON_KEYS", tokenFunction},
    {"JULIANDAY", tokenFunction},
    {"JUSTIFY_DAYS", tokenFunction},
    {"JUSTIFY_HOURS", tokenFunction},
    {"JUSTIFY_INTERVAL", tokenFunction},
    {"KEY_GUID", tokenFunction},
    {"KEY_ID", tokenFunction},
    {"LAG", tokenFunction},
    {"LASTVAL", tokenFunction},
    {"LAST_INSERT_ID", tokenFunction},
    {"LAST_INSERT_ROWID", tokenFunction},
    {"LAST_VALUE", tokenFunction},
    {"LCASE", tokenFunction},
    {"LEAD", tokenFunction},
    {"LEAST", tokenFunction},
    {"LEFT", tokenFunction},
    {"LENGTH", tokenFunction},
    {"LN", tokenFunction},
    {"LOAD_EXTENSION", tokenFunction},
    {"LOAD_FILE", tokenFunction},
    {"LOCATE", tokenFunction},
    {"LOG", tokenFunction},
    {"LOG10", tokenFunction},
    {"LOG2", tokenFunction},
    {"LOWER", tokenFunction},
    {"LOWER_INC", tokenFunction},
    {"LOWER_INF", tokenFunction},
    {"LPAD", tokenFunction},
    {"LTRIM", tokenFunction},
    {"MAKEDATE", tokenFunction},
    {"MAKE_SET", tokenFunction},
    {"MASKLEN", tokenFunction},
    {"MASTER_POS_WAIT", tokenFunction},
    {"MAX", tokenFunction},
    {"MD5", tokenFunction},
    {"MICROSECOND", tokenFunction},
    {"MID", tokenFunction},
    {"MIN", tokenFunction},
    {"MINUTE", tokenFunction},
    {"MKDIR", tokenFunction},
    {"MONTH", tokenFunction},
    {"MONTHNAME", tokenFunction},
    {"NAME_CONST", tokenFunction},
    {"NETMASK", tokenFunction},
    {"NEXTVAL", tokenFunction},
    {"NOW", tokenFunction},
    {"NTH_VALUE", tokenFunction},
    {"NTILE", tokenFunction},
    {"NULLIF", tokenFunction},
    {"NZ", tokenFunction},
    {"OBJECTPROPERTY", tokenFunction},
    {"OBJECTPROPERTYEX", tokenFunction},
    {"OBJECT_DEFINITION", tokenFunction},
    {"OBJECT_ID", tokenFunction},
    {"OBJECT_NAME", tokenFunction},
    {"OBJECT_SCHEMA_NAME", tokenFunction},
    {"OCT", tokenFunction},
    {"OCTET_LENGTH", tokenFunction},
    {"OLD_PASSWORD", tokenFunction},
    {"OPENDATASOURCE", tokenFunction},
    {"OPENQUERY", tokenFunction},
    {"OPENROWSET", tokenFunction},
    {"OPENXML", tokenFunction},
    {"ORD", tokenFunction},
    {"ORIGINAL_DB_NAME", tokenFunction},
    {"ORIGINAL_LOGIN", tokenFunction},
    {"OVERLAPS", tokenFunction},
    {"OVERLAY", tokenFunction},
    {"PARSENAME", tokenFunction},
    {"PATHINDEX", tokenFunction},
    {"PATINDEX", tokenFunction},
    {"PERCENTILE_COUNT", tokenFunction},
    {"PERCENTILE_DISC", tokenFunction},
    {"PERCENTILE_RANK", tokenFunction},
    {"PERCENT_RANK", tokenFunction},
    {"PERIOD_ADD", tokenFunction},
    {"PERIOD_DIFF", tokenFunction},
    {"PERMISSIONS", tokenFunction},
    {"PG_ADVISORY_LOCK", tokenFunction},
    {"PG_BACKEND_PID", tokenFunction},
    {"PG_CANCEL_BACKEND", tokenFunction},
    {"PG_CLIENT_ENCODING", tokenFunction},
    {"PG_CONF_LOAD_TIME", tokenFunction},
    {"PG_CREATE_RESTORE_POINT", tokenFunction},
    {"PG_HAS_ROLE", tokenFunction},
    {"PG_IS_IN_RECOVERY", tokenFunction},
    {"PG_IS_OTHER_TEMP_SCHEMA", tokenFunction},
    {"PG_LISTENING_CHANNELS", tokenFunction},
    {"PG_LS_DIR", tokenFunction},
    {"PG_MY_TEMP_SCHEMA", tokenFunction},
    {"PG_POSTMASTER_START_TIME", tokenFunction},
    {"PG_READ_BINARY_FILE", tokenFunction},
    {"PG_READ_FILE", tokenFunction},
    {"PG_RELOAD_CONF", tokenFunction},
    {"PG_ROTATE_LOGFILE", tokenFunction},
    {"PG_SLEEP", tokenFunction},
    {"PG_START_BACKUP", tokenFunction},
    {"PG_STAT_FILE", tokenFunction},
    {"PG_STOP_BACKUP", tokenFunction},
    {"PG_SWITCH_XLOG", tokenFunction},
    {"PG_TERMINATE_BACKEND", tokenFunction},
    {"PG_TRIGGER_DEPTH", tokenFunction},
    {"PI", tokenFunction},
    {"POSITION", tokenFunction},
    {"POW", tokenFunction},
    {"POWER", tokenFunction},
    {"PUBLISHINGSERVERNAME", tokenFunction},
    {"PWDCOMPARE", tokenFunction},
    {"PWDENCRYPT", tokenFunction},
    {"QUARTER", tokenFunction},
    {"QUOTE", tokenFunction},
    {"QUOTENAME", tokenFunction},
    {"QUOTE_IDENT", tokenFunction},
    {"QUOTE_LITERAL", tokenFunction},
    {"QUOTE_NULLABLE", tokenFunction},
    {"RADIANS", tokenFunction},
    {"RAND", tokenFunction},
    {"RANDOM", tokenFunction},
    {"RANDOMBLOB", tokenFunction},
    {"RANK", tokenFunction},
    {"REGEXP_INSTR", tokenFunction},
    {"REGEXP_MATCHES", tokenFunction},
    {"REGEXP_REPLACE", tokenFunction},
    {"REGEXP_SPLIT_TO_ARRAY", tokenFunction},
    {"REGEXP_SPLIT_TO_TABLE", tokenFunction},
    {"REGEXP_SUBSTR", tokenFunction},
    {"RELEASE_LOCK", tokenFunction},
    {"REPLICATE", tokenFunction},
    {"REVERSE", tokenFunction},
    {"ROUND", tokenFunction},
    {"ROW", tokenFunction},
    {"ROW_COUNT", tokenFunction},
    {"ROW_NUMBER", tokenFunction},
    {"ROW_TO_JSON", tokenFunction},
    {"RPAD", tokenFunction},
    {"RTRIM", tokenFunction},
    {"SCHAMA_NAME", tokenFunction},
    {"SCHEMA_ID", tokenFunction},
    {"SCOPE_IDENTITY", tokenFunction},
    {"SEC_TO_TIME", tokenFunction},
    {"SERVERPROPERTY", tokenFunction},
    {"SESSION_USER", tokenFunction},
    {"SETATTR", tokenFunction},
    {"SETSEED", tokenFunction},
    {"SETVAL", tokenFunction},
    {"SET_BIT", tokenFunction},
    {"SET_BYTE", tokenFunction},
    {"SET_CONFIG", tokenFunction},
    {"SET_MASKLEN", tokenFunction},
    {"SHA", tokenFunction},
    {"SHA1", tokenFunction},
    {"SHA2", tokenFunction},
    {"SIGN", tokenFunction},
    {"SIGNBYASMKEY", tokenFunction},
    {"SIGNBYCERT", tokenFunction},
    {"SIN", tokenFunction},
    {"SLEEP", tokenFunction},
    {"SMALLDATETIMEFROMPARTS", tokenFunction},
    {"SOME", tokenFunction},
    {"SOUNDEX", tokenFunction},
    {"SPACE", tokenFunction},
    {"SPLIT_PART", tokenFunction},
    {"SQLITE_VERSION", tokenFunction},
    {"SQL_VARIANT_PROPERTY", tokenFunction},
    {"SQRT", tokenFunction},
    {"STATEMENT_TIMESTAMP", tokenFunction},
    {"STATS_DATE", tokenFunction},
    {"STDDEV", tokenFunction},
    {"STDDEV_POP", tokenFunction},
    {"STDDEV_SAMP", tokenFunction},
    {"STRCMP", tokenFunction},
    {"STRCOMP", tokenFunction},
    {"STRCONV", tokenFunction},
    {"STRING_AGG", tokenFunction},
    {"STRING_TO_ARRAY", tokenFunction},
    {"STRPOS", tokenFunction},
    {"STR_TO_DATE", tokenFunction},
    {"STUFF", tokenFunction},
    {"SUBDATE", tokenFunction},
    {"SUBSTR", tokenFunction},
    {"SUBSTRING", tokenFunction},
    {"SUBSTRING_INDEX", tokenFunction},
    {"SUBTIME", tokenFunction},
    {"SUM", tokenFunction},
    {"SUSER_ID", tokenFunction},
    {"SUSER_NAME", tokenFunction},
    {"SUSER_SID", tokenFunction},
    {"SUSER_SNAME", tokenFunction},
    {"SWITCHOFFET", tokenFunction},
    {"SYS.FN_BUILTIN_PERMISSIONS", tokenFunction},
    {"SYS.FN_GET_AUDIT_FILE", tokenFunction},
    {"SYS.FN_MY_PERMISSIONS", tokenFunction},
    {"SYS.STRAGG", tokenFunction},
    {"SYSDATE", tokenFunction},
    {"SYSDATETIME", tokenFunction},
    {"SYSDATETIMEOFFSET", tokenFunction},
    {"SYSTEM_USER", tokenFunction},
    {"SYSUTCDATETME", tokenFunction},
    {"TAN", tokenFunction},
    {"TERTIARY_WEIGHTS", tokenFunction},
    {"TEXTPOS", tokenFunction},
    {"TEXTPTR", tokenFunction},
    {"TEXTVALID", tokenFunction},
    {"TIMEDIFF", tokenFunction},
    {"TIMEFROMPARTS", tokenFunction},
    {"TIMEOFDAY", tokenFunction},
    {"TIMESERIAL", tokenFunction},
    {"TIMESTAMPADD", tokenFunction},
    {"TIMEVALUE", tokenFunction},
    {"TIME_FORMAT", tokenFunction},
    {"TIME_TO_SEC", tokenFunction},
    {"TODATETIMEOFFSET", tokenFunction},
    {"TOTAL", tokenFunction},
    {"TOTAL_CHANGES", tokenFunction},
    {"TO_ASCII", tokenFunction},
    {"TO_BASE64", tokenFunction},
    {"TO_CHAR", tokenFunction},
    {"TO_DATE", tokenFunction},
    {"TO_DAYS", tokenFunction},
    {"TO_HEX", tokenFunction},
    {"TO_NUMBER", tokenFunction},
    {"TO_SECONDS", tokenFunction},
    {"TO_TIMESTAMP", tokenFunction},
    {"TRANSACTION_TIMESTAMP", tokenFunction},
    {"TRANSLATE", tokenFunction},
    {"TRIGGER_NESTLEVEL", tokenFunction},
    {"TRIM", tokenFunction},
    {"TRUNC", tokenFunction},
    {"TRUNCATE", tokenFunction},
    {"TRY_CAST", tokenFunction},
    {"TRY_CONVERT", tokenFunction},
    {"TRY_PARSE", tokenFunction},
    {"TYPEOF", tokenFunction},
    {"TYPEPROPERTY", tokenFunction},
    {"TYPE_ID", tokenFunction},
    {"TYPE_NAME", tokenFunction},
    {"UCASE", tokenFunction},
    {"UNCOMPRESS", tokenFunction},
    {"UNCOMPRESS_LENGTH", tokenFunction},
    {"UNHEX", tokenFunction},
    {"UNICODE", tokenFunction},
    {"UNIX_TIMESTAMP", tokenFunction},
    {"UNNEST", tokenFunction},
    {"UPDATEXML", tokenFunction},
    {"UPPER", tokenFunction},
    {"UPPER_INC", tokenFunction},
    {"UPPER_INF", tokenFunction},
    {"USER_LOCK.SLEEP", tokenFunction},
    {"USING", tokenFunction},
    {"UTL_HTTP.REQUEST", tokenFunction},
    {"UTL_INADDR.GET_HOST_ADDRESS", tokenFunction},
    {"UTL_INADDR.GET_HOST_NAME", tokenFunction},
    {"UUID", tokenFunction},
    {"UUID_SHORT", tokenFunction},
    {"VAR", tokenFunction},
    {"VARIANCE", tokenFunction},
    {"VARP", tokenFunction},
    {"VAR_POP", tokenFunction},
    {"VAR_SAMP", tokenFunction},
    {"VERIFYSIGNEDBYASMKEY", tokenFunction},
    {"VERIFYSIGNEDBYCERT", tokenFunction},
    {"VERSION", tokenFunction},
    {"WEEK", tokenFunction},
    {"WEEKDAY", tokenFunction},
    {"WEEKDAYNAME", tokenFunction},
    {"WEEKOFYEAR", tokenFunction},
    {"WIDTH_BUCKET", tokenFunction},
    {"XMLAGG", tokenFunction},
    {"XMLCOMMENT", tokenFunction},
    {"XMLCONCAT", tokenFunction},
    {"XMLELEMENT", tokenFunction},
    {"XMLEXISTS", tokenFunction},
    {"XMLFOREST", tokenFunction},
    {"XMLFORMAT", tokenFunction},
    {"XMLPI", tokenFunction},
    {"XMLROOT", tokenFunction},
    {"XMLTYPE", tokenFunction},
    {"XML_IS_WELL_FORMED", tokenFunction},
    {"XPATH", tokenFunction},
    {"XPATH_EXISTS", tokenFunction},
    {"YEAR", tokenFunction},
    {"YEARWEEK", tokenFunction},
    {"ZEROBLOB", tokenFunction},
    {"AT TIME", tokenBareword},
    {"BEFORE", tokenBareword},
    {"BETWEEN LIKE", tokenBareword},
    {"BY", tokenBareword},
    {"CHANGE", tokenBareword},
    {"CHECK", tokenBareword},
    {"CREATE OR", tokenBareword},
    {"CREATE ||", tokenBareword},
    {"CROSS", tokenBareword},
    {"DATABASE", tokenBareword},
    {"DO", tokenBareword},
    {"DUAL", tokenBareword},
    {"EXIT", tokenBareword},
    {"FOR", tokenBareword},
    {"GROUP", tokenBareword},
    {"IN BOOLEAN", tokenBareword},
    {"IS DISTINCT", tokenBareword},
    {"IS NOT DISTINCT", tokenBareword},
    {"LEAVE", tokenBareword},
    {"LOCK", tokenBareword},
    {"LOCK IN", tokenBareword},
    {"LOCK IN SHARE", tokenBareword},
    {"MODE", tokenBareword},
    {"NATURAL", tokenBareword},
    {"NEXT VALUE", tokenBareword},
    {"ORDER", tokenBareword},
    {"OUT", tokenBareword},
    {"OUTER", tokenBareword},
    {"PASSWORD", tokenBareword},
    {"PREVIOUS VALUE", tokenBareword},
    {"READ", tokenBareword},
    {"RIGHT", tokenBareword},
    {"SHOW", tokenBareword},
    {"SYS.DATABASE_NAME", tokenBareword},
    {"TABLE", tokenBareword},
    {"TRAILING", tokenBareword},
    {"UNIQUE", tokenBareword},
    {"USER", tokenBareword},
    {"USER_ID", tokenBareword},
    {"USER_NAME", tokenBareword},
    {"WAITFOR", tokenBareword},
    {"WITH", tokenBareword},
    {"BINARY_DOUBLE_INFINITY", tokenNumber},
    {"BINARY_DOUBLE_NAN", tokenNumber},
    {"BINARY_FLOAT_INFINITY", tokenNumber},
    {"BINARY_FLOAT_NAN", tokenNumber},
    {"FALSE", tokenNumber},
    {"TRUE", tokenNumber},
    {"CURRENT DATE", tokenVariable},
    {"CURRENT DEGREE", tokenVariable},
    {"CURRENT FUNCTION", tokenVariable},
    {"CURRENT FUNCTION PATH", tokenVariable},
    {"CURRENT PATH", tokenVariable},
    {"CURRENT SCHEMA", tokenVariable},
    {"CURRENT SERVER", tokenVariable},
    {"CURRENT TIME", tokenVariable},
    {"CURRENT TIMEZONE", tokenVariable},
    {"CURRENT_DATE", tokenVariable},
    {"CURRENT_PATH", tokenVariable},
    {"CURRENT_SERVER", tokenVariable},
    {"CURRENT_TIME", tokenVariable},
    {"CURRENT_TIMESTAMP", tokenVariable},
    {"CURRENT_TIMEZONE", tokenVariable},
    {"CURRENT_USER", tokenVariable},
    {"LOCALTIME", tokenVariable},
    {"LOCALTIMESTAMP", tokenVariable},
    {"NULL", tokenVariable},
    {"UNKNOWN", tokenVariable},
    {"%=", tokenOperator},
    {"&=", tokenOperator},
    {"*=", tokenOperator},
    {"+=", tokenOperator},
    {"-=", tokenOperator},
    {"/=", tokenOperator},
    {"::", tokenOperator},
    {":=", tokenOperator},
    {"<<", tokenOperator},
    {"<@", tokenOperator},
    {">>", tokenOperator},
    {"@>", tokenOperator},
    {"BETWEEN", tokenOperator},
    {"DIV", tokenOperator},
    {"EQV", tokenOperator},
    {"IS DISTINCT FROM", tokenOperator},
    {"IS NOT DISTINCT FROM", tokenOperator},
    {"MOD", tokenOperator},
    {"NOT BETWEEN", tokenOperator},
    {"NOT SIMILAR", tokenOperator},
    {"NOT SIMILAR TO", tokenOperator},
    {"SIMILAR TO", tokenOperator},
    {"SOUNDS", tokenOperator},
    {"UESCAPE", tokenOperator},
    {"^=", tokenOperator},
    {"|/", tokenOperator},
    {"|=", tokenOperator},
    {"~*", tokenOperator},
    {"&&", tokenLogicOperator},
    {"AND", tokenLogicOperator},
    {"OR", tokenLogicOperator},
    {"XOR", tokenLogicOperator},
    {"||", tokenLogicOperator},
    {"COLLATE", tokenCollate},
    {"BEGIN", tokenTSQL},
    {"BEGIN DECLARE", tokenTSQL},
    {"BEGIN GOTO", tokenTSQL},
    {"BEGIN TRY", tokenTSQL},
    {"BEGIN TRY DECLARE", tokenTSQL},
    {"BEGIN TRY GOTO", tokenTSQL},
    {"CALL", tokenTSQL},
    {"CREATE OR REPLACE", tokenTSQL},
    {"CREATE || REPLACE", tokenTSQL},
    {"DECLARE", tokenTSQL},
    {"DELETE", tokenTSQL},
    {"DROP", tokenTSQL},
    {"EXEC", tokenTSQL},
    {"EXECUTE", tokenTSQL},
    {"GOTO", tokenTSQL},
    {"HANDLER", tokenTSQL},
    {"INSERT DELAYED INTO", tokenTSQL},
    {"INSERT HIGH_PRIORITY INTO", tokenTSQL},
    {"INSERT IGNORE INTO", tokenTSQL},
    {"INSERT INTO", tokenTSQL},
    {"INSERT LOW_PRIORITY INTO", tokenTSQL},
    {"LOAD DATA", tokenTSQL},
    {"LOAD XML", tokenTSQL},
    {"PRINT", tokenTSQL},
    {"SET", tokenTSQL},
    {"SHUTDOWN", tokenTSQL},
    {"TRY", tokenTSQL},
    {"USE", tokenTSQL},
    {"WHILE", tokenTSQL},
    {"PROCEDURE ANALYSE", tokenEvil},
    {"!!", tokenUnaryOperator},
    {"NOT", tokenUnaryOperator},
    {"!<", tokenComparison},
    {"!=", tokenComparison},
    {"!>", tokenComparison},
    {"<=", tokenComparison},
    {"<>", tokenComparison},
    {">=", tokenComparison},
    {"BETWEEN LIKE AND", tokenComparison},
    {"IS", tokenComparison},
    {"IS NOT", tokenComparison},
    {"LIKE", tokenComparison},
    {"NOT LIKE", tokenComparison},
    {"NOT REGEXP", tokenComparison},
    {"NOT RLIKE", tokenComparison},
    {"REGEXP", tokenComparison},
    {"RLIKE", tokenComparison},
    {"SOUNDS LIKE", tokenComparison},
    {"WAITFOR DELAY", tokenWait},
    {"WAITFOR RECEIVE", tokenWait},
    {"WAITFOR TIME", tokenWait},
    {"AN", tokenFiller},
    {"IT", tokenFiller},
    {"THE", tokenFiller},
};

// Each character is the TypeCode of one folded token, so an entry has at most five. Letter case
// counts: "t" and "T" both occur and are different codes. An entry stands for the whole
// fingerprint, not a prefix: "s&1c" is listed but "s&1" is not. Entries are in byte order, with a
// shorter one before those it begins ("1U", then "1U(E("). Keep that order when adding, and raise
// 938, or the build fails; with too few entries the array ends in empty strings, which break the
// order. A change to TypeCode makes entries that use the old code unreachable.
inline constexpr std::string_view kSqlFingerprints[938] = {
    "&1=1U", "&f()=", "&f(1)", ")&(En", "1&(1&", "1&(1)", "1&(1=", "1&(E(", "1&(E1", "1&(Ef", "1&(Ek", "1&(En", "1&(Es",
    "1&(Ev", "1&(f(", "1&(s)", "1&(v)", "1&1)&", "1&1)c", "1&1)o", "1&1;T", "1&1=(", "1&1=1", "1&1=f", "1&1=v", "1&1Bf",
    "1&1UE", "1&1c",  "1&1o(", "1&1os", "1&E(f", "1&E1k", "1&Ek1", "1&f()", "1&f(1", "1&f(E", "1&f(f", "1&f(n", "1&f(s",
    "1&f(v", "1&kc",  "1&n=1", "1&n=v", "1&nB1", "1&s)c", "1&s)o", "1&s=1", "1&s=s", "1&sU(", "1&sUE", "1&v)c", "1&v)o",
    "1&v=1", "1&v=n", "1&v=s", "1&v=v", "1&vUE", "1(E(E", "1(Enk", "1(U(E", "1)&(1", "1)&(E", "1)&(f", "1)&(n", "1)&1=",
    "1)&1B", "1)&1o", "1)&f(", "1)&s)", "1)&vU", "1)(E(", "1);(E", "1);E(", "1);EE", "1);Ef", "1);Ev", "1);T(", "1);Tf",
    "1);Tk", "1);Tn", "1);Ws", "1);f(", "1)=(E", "1)=f(", "1)=vB", "1)=vU", "1)=vk", "1)B(1", "1)B1",  "1)B1&", "1)B1c",
    "1)B1k", "1)B1n", "1)B1o", "1)U(E", "1)UE(", "1)UE1", "1)UEf", "1)UEn", "1)UEv", "1)Ws&", "1)Wsc", "1)c",   "1)f(f",
    "1)k1=", "1)kB1", "1)kUE", "1)knc", "1)knk", "1)o(1", "1)o(n", "1)o(s", "1)o1U", "1)on&", "1)osU", "1)ov&", "1)ovU",
    "1,(E(", "1,(E1", "1,(Ef", "1,(Ek", "1,(Ev", "1,(Tf", "1,(f(", "1,f(1", "1;(Ev", "1;E(E", "1;EEk", "1;Ef(", "1;EnT",
    "1;Enk", "1;Es;", "1;Ev,", "1;Evk", "1;T(1", "1;T(c", "1;TTv", "1;Tf(", "1;Tkf", "1;Tkk", "1;Tkn", "1;Tks", "1;Tn(",
    "1;Tn;", "1;Tnc", "1;Tnk", "1;Tnv", "1;Ts;", "1;Tv(", "1;Tvk", "1;Ws",  "1;Ws;", "1;Wsc", "1;f(1", "1=(1)", "1=(1o",
    "1=(E(", "1=(Ev", "1=(s)", "1=(v)", "1=1&(", "1=1&1", "1=1&f", "1=1)&", "1=1)o", "1=1UE", "1=f(1", "1=s&1", "1=sUE",
    "1=vUE", "1=vkU", "1AtUE", "1B(1)", "1B(f(", "1B1",   "1B1B1", "1B1Bs", "1B1U(", "1B1UE", "1B1c",  "1B1of", "1Bf(1",
    "1Bf(f", "1Bf(v", "1BnB1", "1BnUE", "1EU1c", "1EnTn", "1Evkn", "1U",    "1U(E(", "1U(E1", "1U(Ef", "1U(En", "1U(Es",
    "1U1c",  "1UE",   "1UE(1", "1UE(E", "1UE(n", "1UE1",  "1UE1&", "1UE1(", "1UE1)", "1UE1,", "1UE1;", "1UE1=", "1UE1B",
    "1UE1U", "1UE1c", "1UE1k", "1UE1n", "1UE1o", "1UE=1", "1UEf",  "1UEf(", "1UEf,", "1UEk1", "1UEkn", "1UEn&", "1UEn(",
    "1UEn,", "1UEn1", "1UEnc", "1UEnk", "1UEnn", "1UEno", "1UEns", "1UEs,", "1UEsc", "1UEsk", "1UEv",  "1UEv&", "1UEv(",
    "1UEv,", "1UEv.", "1UEv1", "1UEvc", "1UEvf", "1UEvk", "1UEvn", "1UEvo", "1UEvs", "1UTns", "1Uo(E", "1Uon1", "1Ws",
    "1Wsc",  "1f()U", "1k(f(", "1k(s)", "1k1=1", "1kUE1", "1kUEn", "1kf(s", "1ks",   "1ksc",  "1n&f(", "1n)UE", "1nE1c",
    "1nEf(", "1nU(E", "1nUE1", "1nUEf", "1o(1,", "1o(1o", "1o(E(", "1o(E1", "1o(Ef", "1o(Ev", "1o(f(", "1oU(E", "1of()",
    "1of(1", "1of(E", "1of(f", "1of(s", "1os&1", "1os&s", "1os&v", "1os)U", "1os)c", "1osU(", "1osUE", "1ov&s", "1ov&v",
    "1ov)U", "1ov)c", "1ovU(", "1ovUE", "1sv",   ";T(Ef", ";T(Ek", "E(1&(", "E(1&1", "E(1&f", "E(1&s", "E(1&v", "E(1),",
    "E(1)c", "E(1)k", "E(1os", "E(E(1", "E(E(E", "E(E(s", "E(E1&", "E(E1)", "E(E1o", "E(Ef(", "E(Ek(", "E(Es&", "E(Es)",
    "E(Ev&", "E(Ev)", "E(f(1", "E(f(E", "E(f(s", "E(n),", "E(s&(", "E(s&1", "E(s&f", "E(s&s", "E(s&v", "E(s),", "E(s)c",
    "E(s)k", "E(v&(", "E(v&1", "E(v&f", "E(v&s", "E(v&v", "E(v),", "E(v)c", "E(v)k", "E(vos", "E1&(1", "E1&(f", "E1&(s",
    "E1&(v", "E1&1)", "E1&1o", "E1&f(", "E1&s)", "E1&v)", "E1&vo", "E1)&(", "E1)&f", "E1)&s", "E1);(", "E1);E", "E1)c",
    "E1)o1", "E1,(1", "E1,f(", "E1;(E", "E1=(s", "E1B1)", "E1U(E", "E1UE1", "E1k(E", "E1k1k", "E1kf(", "E1kn",  "E1kn)",
    "E1knU", "E1knc", "E1knk", "E1ksk", "E1n)U", "E1nkn", "E1o(E", "E1o(f", "E1o(s", "E1os)", "Ef(1&", "Ef(1)", "Ef(1,",
    "Ef(E(", "Ef(E1", "Ef(Ef", "Ef(Es", "Ef(Ev", "Ef(f(", "Ef(n)", "Ef(n,", "Ef(o)", "Ef(s&", "Ef(s)", "Ef(s,", "Ef(v&",
    "Ef(v)", "Ek(1=", "Ek1=1", "Ek1f(", "Ek1k1", "Ek1nk", "Ek1vf", "Ek1vk", "Ekn(1", "Eksk1", "EnUE1", "Enk(E", "EnknB",
    "Es&(1", "Es&(E", "Es&(f", "Es&(s", "Es&(v", "Es&1)", "Es&1o", "Es&f(", "Es&s)", "Es&v)", "Es&vo", "Es)&(", "Es)&f",
    "Es)&s", "Es);E", "Es)c",  "Es,f(", "EsB1)", "EsU(E", "Esk1k", "Eskn",  "Eskn)", "Esknk", "Eso(s", "Ev&(1", "Ev&(f",
    "Ev&(s", "Ev&(v", "Ev&1)", "Ev&1o", "Ev&f(", "Ev&s)", "Ev&v)", "Ev&vo", "Ev)",   "Ev)&(", "Ev)&f", "Ev)&s", "Ev);E",
    "Ev)=v", "Ev)c",  "Ev,f(", "EvB1)", "EvU(E", "Evk(E", "Evkf(", "Evkn)", "Evknk", "Evnc",  "Evo(s", "Evos)", "Evs",
    "Evsc",  "T(vv)", "Tf(1=", "Tnv=s", "Tvf(1", "U(E(1", "U(E1)", "U(Ef(", "U(Enk", "UE(1)", "UE1,f", "UE1c",  "UE1kn",
    "UEf(f", "UEf(s", "UEnkn", "X",     "f()&(", "f()&f", "f()=k", "f()UE", "f(1&(", "f(1&1", "f(1&f", "f(1&s", "f(1&v",
    "f(1)&", "f(1),", "f(1)B", "f(1)U", "f(1)c", "f(1)o", "f(1,f", "f(1=1", "f(1of", "f(E(1", "f(E(E", "f(E(s", "f(E1&",
    "f(E1)", "f(E1k", "f(Ef(", "f(Es&", "f(Es)", "f(Ev&", "f(Ev)", "f(Evk", "f(f()", "f(f(1", "f(f(E", "f(f(f", "f(f(n",
    "f(f(s", "f(f(v", "f(s&(", "f(s&1", "f(s&f", "f(s&s", "f(s&v", "f(s)c", "f(t,(", "f(t,f", "f(v&(", "f(v&1", "f(v&f",
    "f(v&s", "f(v&v", "f(v)",  "f(v)c", "n&(1)", "n&(1=", "n&(E(", "n&(E1", "n&(Ev", "n&1=(", "n&1=1", "n&1=f", "n&1=v",
    "n&1Bf", "n&1UE", "n&1o(", "n&f(1", "n&f(E", "n&f(f", "n(E(E", "n)&(1", "n)&(E", "n)&1=", "n)&1o", "n)&f(", "n)(E(",
    "n);(E", "n);E(", "n);EE", "n);Ef", "n);Ev", "n);T(", "n);Tf", "n);Tk", "n);Tn", "n);Ws", "n);f(", "n)=(E", "n)=f(",
    "n)B1c", "n)B1o", "n)UEv", "n)Ws",  "n)Ws&", "n)Wsc", "n)f(f", "n)k1=", "n)knk", "n)o1&", "n,(E(", "n,(E1", "n,(Ef",
    "n,(Ek", "n,(Ev", "n,(Tf", "n,(f(", "n;(Ev", "n;E(E", "n;EEk", "n;Ef(", "n;Evk", "n;T(1", "n;T(c", "n;Tf(", "n;Tkf",
    "n;Tn(", "n;Ws",  "n;Ws&", "n;Ws;", "n;Wsc", "n;f(1", "n=(E(", "n=(Ev", "n=f(1", "nB(1&", "nB1UE", "nB1c",  "nU(E1",
    "nU(En", "nU(Es", "nUE(E", "nUE1",  "nUE1,", "nUE1c", "nUE1k", "nUE1n", "nUEf(", "nUEnk", "nUEno", "nUEvc", "nUEvo",
    "nWs",   "nWs&s", "nWsc",  "nf(f(", "nk1=1", "no(E1", "nof(f", "s&(1)", "s&(1=", "s&(1o", "s&(E(", "s&(E1", "s&(Ef",
    "s&(Es", "s&(Ev", "s&(f(", "s&(s)", "s&1)&", "s&1)c", "s&1=(", "s&1=1", "s&1=f", "s&1=n", "s&1=s", "s&1=v", "s&1Bf",
    "s&1UE", "s&1c",  "s&1o(", "s&1os", "s&f()", "s&f(1", "s&f(E", "s&f(f", "s&f(s", "s&f(v", "s&k&s", "s&k=1", "s&k=k",
    "s&k=s", "s&knk", "s&ko(", "s&ko1", "s&kok", "s&kos", "s&n=1", "s&n=s", "s&n=v", "s&nos", "s&s",   "s&s)c", "s&s)o",
    "s&s=s", "s&v",   "s&v)c", "s&v=s", "s&v=v", "s&vo(", "s&vos", "s(E(E", "s(Ef(", "s)&(1", "s)&(E", "s)&1=", "s)&1B",
    "s)&1o", "s)&f(", "s)&n=", "s)&s)", "s)(E(", "s),(1", "s);(E", "s);E(", "s);EE", "s);Ef", "s);Ev", "s);T(", "s);Tf",
    "s);Tk", "s);Tn", "s);Ws", "s);f(", "s)=(E", "s)=f(", "s)B1",  "s)B1&", "s)B1c", "s)B1o", "s)U(E", "s)UE1", "s)UEn",
    "s)UEs", "s)UEv", "s)Ws",  "s)Ws&", "s)Wsc", "s)c",   "s)f(f", "s)k1=", "s)knc", "s)knk", "s)o(s", "s)osU", "s,(E(",
    "s,(E1", "s,(Ef", "s,(Ek", "s,(Ev", "s,(Tf", "s,(f(", "s;(Ev", "s;E(E", "s;E1;", "s;EEk", "s;Ef(", "s;Evk", "s;T(1",
    "s;T(E", "s;T(c", "s;T1=", "s;T;",  "s;TTn", "s;Tf(", "s;Tkf", "s;Tn(", "s;TnT", "s;Tnc", "s;Tnk", "s;Tnn", "s;Tv(",
    "s;Tvo", "s;Tvt", "s;Ws",  "s;Ws&", "s;Ws;", "s;WsT", "s;Wsc", "s;f(1", "s;n:T", "s=(1)", "s=(E(", "s=(EE", "s=(Ev",
    "s=(f(", "s=(s)", "s=1&1", "s=1&s", "s=1=s", "s=1c",  "s=1os", "s=f()", "s=f(1", "s=s",   "s=s=1", "s=s=s", "s=v&1",
    "sAt=v", "sB(1&", "sB1",   "sB1&s", "sB1UE", "sB1c",  "sE1;T", "sE1Tn", "sE1Tv", "sEU1c", "sEs;T", "sEsTn", "sEsTv",
    "sEv;T", "sEvTn", "sEvTv", "sTE1n", "sTn;n", "sTnE1", "sTnEf", "sTnEs", "sTnEv", "sTnTn", "sTnTv", "sTnkn", "sTnn:",
    "sTnsc", "sTv(1", "sU(E(", "sU(E1", "sU(En", "sU(Es", "sU(Ev", "sUE",   "sUE(E", "sUE1",  "sUE1&", "sUE1(", "sUE1,",
    "sUE1B", "sUE1c", "sUE1k", "sUE1n", "sUE1o", "sUE1s", "sUEf(", "sUEk1", "sUEnk", "sUEv",  "sUEv&", "sUEv(", "sUEv,",
    "sUEvc", "sUEvk", "sUEvo", "sUEvs", "sUo(E", "sWs",   "sWs&s", "sWsc",  "sc",    "sf(1)", "sf(E1", "sf(f(", "sk(f(",
    "sk(s)", "sk)&(", "sk)&1", "sk)&f", "sk)(E", "sk);(", "sk);E", "sk);T", "sk);W", "sk);f", "sk)=(", "sk)=f", "sk)B1",
    "sk)UE", "sk)Ws", "sk)f(", "sk1=1", "skf(s", "sks",   "sksc",  "so(1&", "so(1o", "so(E(", "so(En", "so(Es", "so(f(",
    "sof()", "sof(1", "sof(E", "sof(f", "sof(n", "sof(s", "sok&s", "sok1o", "sok=1", "sok=s", "sok=v", "sos",   "sov&1",
    "sov&s", "sov)c", "sov=1", "sov=s", "sov=v", "sovU(", "sovUE", "sovo(", "v&(f(", "v&(s)", "v&(v)", "v&1)c", "v&1=1",
    "v&1UE", "v&f(s", "v&s)c", "v&s)o", "v&v)U", "v&v)c", "v)&(v", "v)&s)", "v)&v)", "v)&vB", "v)B(1", "v)B1U", "v)Bf(",
    "v)UEn", "v)c",   "v)kUE", "v)knc", "v)o(s", "v)o(v", "v)o1U", "v)osU", "v)ovU", "v;T(c", "v;Tv(", "v=vos", "vB(1&",
    "vB(1)", "vB1UE", "vU(E1", "vU(En", "vU(Es", "vUE",   "vUE1(", "vUE1,", "vUE1c", "vUE1k", "vUEf(", "vUEnk", "vUEv,",
    "vUEvs", "vUo(E", "vc",    "vk(f(", "vk(s)", "vkf(s", "vks",   "vksc",  "vo(f(", "vof(s", "vos&s", "vos)c", "vosU(",
    "vosUE", "}UE1k",
};

// Each entry is also in kSqlFingerprints, so being listed here does not stop IsSqlFingerprint from
// matching; it marks the match as one that deserves less confidence. They are short, two to five
// codes, and easily arise from harmless text. The entries are in no sorted order, so search them
// one by one. When an entry leaves the main table, remove it here as well.
inline constexpr std::string_view kLowqFingerprints[7] = {
    "1U", "s=1c", "1)c", "sos", "s&s", "s=s", "s&n=s",
};

// Each form has exactly five codes, one for each of the slots 0 to 4 that SpecialForms5 looks at;
// a shorter string could never match. Combinations are listed one by one and do not imply each
// other: "n&n&n" is here, but "1&1&1" is not. Some forms, such as "s&n=1" and "s=s=s", are attack
// fingerprints too, while "1o(1)" and "1=1=1" are not. As folding collapses these forms, a change
// here alters which fingerprint longer input ends up with. The order carries no meaning.
inline constexpr std::string_view kSpecialForms[22] = {
    "1)o(1", "s)&n=", "1)o1)", "v)o(v", "no(1)", "no(n)", "1o(n)", "1o(1)", "so(s)", "n=1&1", "so(1)",
    "s&1&1", "n&n&n", "1=1=1", "1o(s)", "vo(1)", "1),(1", "vo(s)", "1&n=1", "s=s=s", "s&1=n", "s&n=1",
};

// None of these names has the type tokenFunction in kKeywords: the first five are barewords there
// and the CURRENT_ and LOCALTIME names are variables. This list is thus what tells that they may
// also be called like functions. Names are compared whole, so USER does not cover USER_ID and both
// are needed. Only ASCII case is ignored here, unlike in LookupKeyword: "uſer" finds the key USER
// there but matches nothing in this list. SESSION_USER and SYSTEM_USER are absent because
// kKeywords already gives them tokenFunction.
inline constexpr std::string_view kSpecialFunctions[11] = {
    "USER_ID",      "USER_NAME",    "DATABASE",          "PASSWORD",  "USER",           "CURRENT_DATE",
    "CURRENT_USER", "CURRENT_TIME", "CURRENT_TIMESTAMP", "LOCALTIME", "LOCALTIMESTAMP",
};

}  // namespace vorsel::injection::sqli_tables
