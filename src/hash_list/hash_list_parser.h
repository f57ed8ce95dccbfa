// The hash list reader: takes the text of a hash list (a JSON array whose object elements
// may carry a "sha256" string member) in pieces of any size, as it is read or decompressed,
// and collects the digests into a compact set. It holds nothing of the text beyond the
// current short value and one bit per open bracket, so blanks, long strings or deep junk
// cost no memory, however large the list. The grammar is strict JSON (RFC 8259) checked
// byte by byte here, because the JSON library's reader keeps every blank and bracket
// between two strings or numbers, which a hostile list uses to fill memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "hash_list/digest_set.h"
#include "hash_list/gunzip.h"

namespace zelto::hash_list {

/// Reads one hash list text given in pieces.
class HashListParser {
public:
    /// Takes the next piece of the text; false once the text can no longer be a hash list
    /// (not JSON, not an array at the top, or not UTF-8); later pieces are only checked
    /// for UTF-8.
    bool feed(std::string_view piece);

    /// After the last piece: the digests of the "sha256" members of the array's object
    /// elements (the last such member of an element counts, when it is a string and a
    /// digest), or none when the whole text was no JSON array. The parser is spent.
    std::optional<DigestSet> finish();

    /// True when all text given so far was UTF-8 and no sequence is left unfinished
    /// (after the last piece: whether the whole text was UTF-8).
    bool text_is_utf8() const { return utf8_.finish(); }
    /// False once the text given so far cannot be UTF-8.
    bool text_may_be_utf8() const { return utf8_.valid_so_far(); }

private:
    enum class Expect : std::uint8_t {
        value,              // a value
        value_or_end,       // after "[": a value or "]"
        key,                // after ",": a member name
        key_or_end,         // after "{": a member name or "}"
        colon,              // after a member name
        comma_or_end,       // after a value inside a container
        after_document,     // after the top-level value: blanks only
    };
    enum class Token : std::uint8_t { none, string, number, literal };
    enum class Capture : std::uint8_t { none, key, digest };

    bool step(unsigned char c);
    bool structure(unsigned char c);
    bool begin_value(unsigned char c);
    void begin_string(bool is_key);
    bool open(bool object);
    bool close(bool object);
    void value_done();
    void scalar_member();
    bool string_byte(unsigned char c);
    bool escape_byte(unsigned char c);
    bool number_byte(unsigned char c, bool& consumed);
    bool literal_byte(unsigned char c);
    void take(std::uint32_t code_point);
    void take_run(std::string_view run);
    // The length of `text`'s leading element when it is exactly {"sha256":"<64 hex digits>"},
    // whose digest is then added; 0 otherwise.
    std::size_t plain_digest_entry(std::string_view text);
    void string_done();
    bool fail();

    // Open containers, innermost last: true for an object.
    std::vector<bool> open_;
    Expect expect_ = Expect::value;
    Token token_ = Token::none;
    bool failed_ = false;

    // The string being read: escape progress and what it is read for.
    std::uint8_t escape_ = 0;      // 0 none, 1 after a backslash, 2 + the hex digits of a "\u" read so far
    std::uint32_t unit_ = 0;       // the "\u" code unit being read
    std::uint32_t high_ = 0;       // a high surrogate that waits for its low half
    bool is_key_ = false;
    Capture capture_ = Capture::none;
    char text_[64] = {};
    std::size_t text_size_ = 0;
    bool text_unusable_ = false;   // longer than any digest, or not ASCII

    // The number or literal being read.
    std::uint8_t number_state_ = 0;
    std::string_view literal_;
    std::size_t literal_at_ = 0;

    // The element being read: whether its name member is "sha256", and its digest so far.
    bool key_is_digest_ = false;
    char digest_[64] = {};
    std::size_t digest_size_ = 0;
    bool has_digest_ = false;

    DigestSetBuilder digests_;
    Utf8StreamCheck utf8_;
};

}  // namespace zelto::hash_list
