#include "hash_list/hash_list_parser.h"

#include <cstring>
#include <utility>

namespace zelto::hash_list {

namespace {

constexpr std::string_view kDigestMember = "sha256";

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// A byte that stands for itself inside a string: no quote, backslash or control character.
bool is_plain_string_byte(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The states of a number (RFC 8259): where the next character may go.
enum NumberState : std::uint8_t {
    after_minus,     // wants a digit
    after_zero,      // complete; "." or an exponent may follow
    in_integer,      // complete
    after_point,     // wants a digit
    in_fraction,     // complete
    after_exponent,  // wants a sign or a digit
    after_sign,      // wants a digit
    in_exponent,     // complete
};

}  // namespace

bool HashListParser::feed(std::string_view piece) {
    if (!utf8_.feed(piece)) failed_ = true;
    if (failed_) return false;
    const char* at = piece.data();
    const char* const end = at + piece.size();
    while (at < end) {
        if (token_ == Token::none && *at == '{' && open_.size() == 1 &&
            (expect_ == Expect::value || expect_ == Expect::value_or_end)) {
            // The common element, an object whose one member is a SHA-256 digest in
            // hexadecimal, is taken whole: the same digest the byte-by-byte reading takes.
            const std::size_t entry = plain_digest_entry(std::string_view(at, static_cast<std::size_t>(end - at)));
            if (entry > 0) {
                at += entry;
                has_digest_ = false;
                value_done();
                continue;
            }
        }
        if (token_ == Token::string && escape_ == 0 && high_ == 0) {
            // Most of a list is string content without escapes: such a run is taken whole.
            const char* run = at;
            while (run < end && is_plain_string_byte(static_cast<unsigned char>(*run))) ++run;
            take_run(std::string_view(at, static_cast<std::size_t>(run - at)));
            at = run;
            if (at == end) break;
        }
        if (!step(static_cast<unsigned char>(*at))) return false;
        ++at;
    }
    return true;
}

std::size_t HashListParser::plain_digest_entry(std::string_view text) {
    static constexpr std::string_view kHead = "{\"sha256\":\"";
    static constexpr std::size_t kDigest = 64;
    static constexpr std::size_t kEntry = kHead.size() + kDigest + 2;
    if (text.size() < kEntry || text.substr(0, kHead.size()) != kHead) return 0;
    if (text[kHead.size() + kDigest] != '"' || text[kHead.size() + kDigest + 1] != '}') return 0;
    // Only a digest is taken here; any other text is read byte by byte.
    return digests_.add(text.substr(kHead.size(), kDigest)) ? kEntry : 0;
}

void HashListParser::take_run(std::string_view run) {
    if (run.empty() || capture_ == Capture::none || text_unusable_) return;
    if (run.size() > sizeof(text_) - text_size_) {
        text_unusable_ = true;
        return;
    }
    for (const char c : run) {
        // Bytes of a multi-byte sequence are not ASCII: they make the text unusable.
        if (static_cast<unsigned char>(c) >= 0x80) {
            text_unusable_ = true;
            return;
        }
    }
    std::memcpy(text_ + text_size_, run.data(), run.size());
    text_size_ += run.size();
}

std::optional<DigestSet> HashListParser::finish() {
    if (failed_ || token_ != Token::none || expect_ != Expect::after_document || !utf8_.finish()) {
        failed_ = true;
        return std::nullopt;
    }
    failed_ = true;  // spent
    return digests_.build();
}

bool HashListParser::step(unsigned char c) {
    switch (token_) {
        case Token::string:
            return string_byte(c);
        case Token::literal:
            return literal_byte(c);
        case Token::number: {
            bool consumed = true;
            if (!number_byte(c, consumed)) return false;
            if (consumed) return true;
            break;  // the number ended before `c`, which is read as structure
        }
        case Token::none:
            break;
    }
    return structure(c);
}

bool HashListParser::structure(unsigned char c) {
    if (is_blank(c)) return true;
    switch (expect_) {
        case Expect::value:
            return begin_value(c);
        case Expect::value_or_end:
            return c == ']' ? close(false) : begin_value(c);
        case Expect::key_or_end:
            if (c == '}') return close(true);
            [[fallthrough]];
        case Expect::key:
            if (c != '"') return fail();
            begin_string(true);
            return true;
        case Expect::colon:
            if (c != ':') return fail();
            expect_ = Expect::value;
            return true;
        case Expect::comma_or_end:
            if (c == ',') {
                expect_ = open_.back() ? Expect::key : Expect::value;
                return true;
            }
            if (c == ']') return close(false);
            if (c == '}') return close(true);
            return fail();
        case Expect::after_document:
            return fail();
    }
    return fail();
}

bool HashListParser::begin_value(unsigned char c) {
    // Only an array makes a hash list; any other document is refused at its first byte.
    if (open_.empty() && c != '[') return fail();
    switch (c) {
        case '[':
            return open(false);
        case '{':
            return open(true);
        case '"':
            begin_string(false);
            return true;
        case 't':
            literal_ = "true";
            break;
        case 'f':
            literal_ = "false";
            break;
        case 'n':
            literal_ = "null";
            break;
        case '-':
            number_state_ = after_minus;
            token_ = Token::number;
            scalar_member();
            return true;
        default:
            if (!is_digit(c)) return fail();
            number_state_ = c == '0' ? after_zero : in_integer;
            token_ = Token::number;
            scalar_member();
            return true;
    }
    literal_at_ = 1;
    token_ = Token::literal;
    scalar_member();
    return true;
}

void HashListParser::begin_string(bool is_key) {
    token_ = Token::string;
    is_key_ = is_key;
    // Only the member names of an element and the value of its "sha256" member are kept.
    const bool element_level = open_.size() == 2;
    capture_ = !element_level ? Capture::none : is_key ? Capture::key : key_is_digest_ ? Capture::digest : Capture::none;
    text_size_ = 0;
    text_unusable_ = false;
}

bool HashListParser::open(bool object) {
    if (open_.size() == 1) {
        // A new element of the list.
        key_is_digest_ = false;
        has_digest_ = false;
    } else if (open_.size() == 2 && key_is_digest_) {
        has_digest_ = false;  // a "sha256" member that is no string
    }
    open_.push_back(object);
    expect_ = object ? Expect::key_or_end : Expect::value_or_end;
    return true;
}

bool HashListParser::close(bool object) {
    if (open_.empty() || open_.back() != object) return fail();
    open_.pop_back();
    if (object && open_.size() == 1 && has_digest_) {
        digests_.add(std::string_view(digest_, digest_size_));
        has_digest_ = false;
    }
    value_done();
    return true;
}

void HashListParser::value_done() { expect_ = open_.empty() ? Expect::after_document : Expect::comma_or_end; }

void HashListParser::scalar_member() {
    if (open_.size() == 2 && key_is_digest_) has_digest_ = false;  // the last "sha256" member counts
}

bool HashListParser::string_byte(unsigned char c) {
    if (escape_ != 0) return escape_byte(c);
    if (high_ != 0) {
        // A high surrogate must be followed at once by the escape of its low half.
        if (c != '\\') return fail();
        escape_ = 1;
        return true;
    }
    if (c == '"') {
        string_done();
        return true;
    }
    if (c == '\\') {
        escape_ = 1;
        return true;
    }
    if (c < 0x20) return fail();
    take(c);  // bytes of a multi-byte sequence are not ASCII: they make the text unusable
    return true;
}

bool HashListParser::escape_byte(unsigned char c) {
    if (escape_ == 1) {
        if (high_ != 0 && c != 'u') return fail();
        switch (c) {
            case '"': take('"'); break;
            case '\\': take('\\'); break;
            case '/': take('/'); break;
            case 'b': take('\b'); break;
            case 'f': take('\f'); break;
            case 'n': take('\n'); break;
            case 'r': take('\r'); break;
            case 't': take('\t'); break;
            case 'u':
                escape_ = 2;
                unit_ = 0;
                return true;
            default:
                return fail();
        }
        escape_ = 0;
        return true;
    }
    const int digit = hex_value(c);
    if (digit < 0) return fail();
    unit_ = unit_ << 4 | static_cast<std::uint32_t>(digit);
    if (++escape_ < 6) return true;
    escape_ = 0;
    const bool high = unit_ >= 0xD800 && unit_ <= 0xDBFF;
    const bool low = unit_ >= 0xDC00 && unit_ <= 0xDFFF;
    if (high_ != 0) {
        if (!low) return fail();
        take(0x10000 + ((high_ - 0xD800) << 10) + (unit_ - 0xDC00));
        high_ = 0;
        return true;
    }
    if (high) {
        high_ = unit_;
        return true;
    }
    if (low) return fail();
    take(unit_);
    return true;
}

void HashListParser::take(std::uint32_t code_point) {
    if (capture_ == Capture::none || text_unusable_) return;
    if (code_point >= 0x80 || text_size_ == sizeof(text_)) {
        text_unusable_ = true;
        return;
    }
    text_[text_size_++] = static_cast<char>(code_point);
}

void HashListParser::string_done() {
    token_ = Token::none;
    const std::string_view text(text_, text_size_);
    if (is_key_) {
        if (capture_ == Capture::key) key_is_digest_ = !text_unusable_ && text == kDigestMember;
        expect_ = Expect::colon;
        return;
    }
    if (capture_ == Capture::digest) {
        has_digest_ = !text_unusable_;
        std::copy(text.begin(), text.end(), digest_);
        digest_size_ = text.size();
    }
    value_done();
}

bool HashListParser::number_byte(unsigned char c, bool& consumed) {
    consumed = true;
    const bool digit = is_digit(c);
    const bool exponent = c == 'e' || c == 'E';
    // The state a byte leads to; none when the byte cannot continue the number.
    std::optional<NumberState> next;
    switch (number_state_) {
        case after_minus:
            if (!digit) return fail();
            next = c == '0' ? after_zero : in_integer;
            break;
        case after_zero:
        case in_integer:
            if (digit && number_state_ == in_integer) next = in_integer;
            else if (c == '.') next = after_point;
            else if (exponent) next = after_exponent;
            break;
        case after_point:
            if (!digit) return fail();
            next = in_fraction;
            break;
        case in_fraction:
            if (digit) next = in_fraction;
            else if (exponent) next = after_exponent;
            break;
        case after_exponent:
            if (c != '+' && c != '-' && !digit) return fail();
            next = digit ? in_exponent : after_sign;
            break;
        case after_sign:
            if (!digit) return fail();
            next = in_exponent;
            break;
        case in_exponent:
            if (digit) next = in_exponent;
            break;
    }
    if (next) {
        number_state_ = *next;
        return true;
    }
    // A complete number ends at the first byte that cannot continue it.
    consumed = false;
    token_ = Token::none;
    value_done();
    return true;
}

bool HashListParser::literal_byte(unsigned char c) {
    if (c != static_cast<unsigned char>(literal_[literal_at_])) return fail();
    if (++literal_at_ == literal_.size()) {
        token_ = Token::none;
        value_done();
    }
    return true;
}

bool HashListParser::fail() {
    failed_ = true;
    return false;
}

}  // namespace zelto::hash_list
