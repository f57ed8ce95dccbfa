// Wire-format checks of the AgentService messages: every field is set, the message is
// serialised, and the bytes are read back with a small independent wire reader, so that a
// renumbered or retyped field shows up as a wrong key or a wrong value.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "proto/agent.grpc.pb.h"
#include "proto/agent.pb.h"

namespace {

namespace pb = zelto::agent;

/// What one top-level field on the wire must look like: its key byte and its content.
struct Expect {
  // The field number shifted left by three, plus the wire type in the low three bits: 0x0A is
  // field 1 with type 2, and 0x29 is field 5 with type 1.
  std::uint64_t key;
  /// varint value, fixed 64-bit double, length-delimited bytes, or an embedded message.
  std::variant<std::uint64_t, double, std::string, std::vector<Expect>> value;
};

// One field as read back from the bytes. Besides the key, read_fields fills just the member that
// belongs to the wire type and leaves the others at their defaults, so a reader has to look at the
// type before trusting a value.
struct WireField {
  std::uint64_t key = 0;
  std::uint64_t varint = 0;
  double fixed64 = 0;
  std::string bytes;
};

// Decodes base-128 groups, lowest group first, and leaves pos behind the last byte used. The bytes
// AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300. On false, pos has moved and out may hold part of a
// value.
bool read_varint(const std::string& in, std::size_t& pos, std::uint64_t& out) {
  out = 0;
  // The shift runs through 0, 7, up to 63, which allows ten bytes, exactly what a negative number
  // needs.
  for (int shift = 0; shift < 64 && pos < in.size(); shift += 7) {
    const auto byte = static_cast<unsigned char>(in[pos++]);
    out |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  // Reached when the input ends inside a number or when the tenth byte still announces another
  // one.
  return false;
}

/// Splits serialised bytes into fields; an empty result with `ok` false means malformed input.
std::vector<WireField> read_fields(const std::string& in, bool& ok) {
  std::vector<WireField> fields;
  std::size_t pos = 0;
  ok = true;
  while (pos < in.size()) {
    WireField f;
    // A key cut short makes the whole input malformed. The fields gathered so far are still
    // returned, so callers must test ok rather than whether the list is empty.
    if (!read_varint(in, pos, f.key)) {
      ok = false;
      return fields;
    }
    switch (f.key & 7) {
      case 0:
        ok = read_varint(in, pos, f.varint);
        break;
      case 1:
        if (pos + 8 > in.size()) {
          ok = false;
        } else {
          std::uint64_t bits = 0;
          // The wire holds the lowest byte first, so the loop starts at the last of the eight and
          // shifts upwards. Building the number arithmetically gives the same bits whatever the
          // byte order of the host.
          for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(in[pos + i]);
          // Copies the bit pattern into the double; an ordinary conversion would turn the integer
          // into its numeric value instead.
          std::memcpy(&f.fixed64, &bits, sizeof bits);
          pos += 8;
        }
        break;
      case 2: {
        std::uint64_t len = 0;
        ok = read_varint(in, pos, len) && pos + len <= in.size();
        if (ok) {
          // Kept as raw bytes, because strings and embedded messages share wire type 2. The
          // expectation decides later, in compare, whether these bytes are read as fields again.
          f.bytes = in.substr(pos, len);
          pos += len;
        }
        break;
      }
      default:
        ok = false;  // no field of these messages uses any other wire type
    }
    if (!ok) return fields;
    fields.push_back(std::move(f));
  }
  return fields;
}

// Pads to two digits so that keys look as they do in the tables: 10 becomes "0x0A". The longest
// result is 18 characters and a terminator, which fits the buffer.
std::string hex_key(std::uint64_t key) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%02llX", static_cast<unsigned long long>(key));
  return text;
}

/// Compares serialised bytes with the expectation; gives "" on a match, else what differs.
std::string compare(const std::string& bytes, const std::vector<Expect>& expected,
                    const std::string& where) {
  bool ok = false;
  const auto fields = read_fields(bytes, ok);
  if (!ok) return where + ": malformed wire bytes";
  // Counting first makes it valid to index both lists with the same i below. The message lists the
  // keys that were found, which shows which field is missing or extra.
  if (fields.size() != expected.size()) {
    std::string keys;
    for (const auto& f : fields) keys += " " + hex_key(f.key);
    return where + ": " + std::to_string(fields.size()) + " fields on the wire (keys" + keys +
           "), expected " + std::to_string(expected.size());
  }
  // Fields are matched by position, so an expectation must list them in the order in which they
  // are serialised, which in these tables is by ascending field number.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    const auto& e = expected[i];
    const std::string at = where + "[" + std::to_string(i) + "] key " + hex_key(e.key);
    if (f.key != e.key) return at + ": found key " + hex_key(f.key);
    if (const auto* v = std::get_if<std::uint64_t>(&e.value)) {
      // The two keys already agree at this point, so this catches a table row that contradicts
      // itself, such as key 0x0A paired with a number.
      if ((f.key & 7) != 0) return at + ": not a varint";
      if (f.varint != *v) return at + ": varint " + std::to_string(f.varint);
    } else if (const auto* d = std::get_if<double>(&e.value)) {
      if ((f.key & 7) != 1) return at + ": not fixed 64-bit";
      // Exact comparison is right here: the bits written are the bits read back, with no
      // arithmetic in between that could round.
      if (f.fixed64 != *d) return at + ": double " + std::to_string(f.fixed64);
    } else if (const auto* s = std::get_if<std::string>(&e.value)) {
      if ((f.key & 7) != 2) return at + ": not length-delimited";
      if (f.bytes != *s) return at + ": bytes \"" + f.bytes + "\"";
    } else {
      if ((f.key & 7) != 2) return at + ": not length-delimited";
      // An embedded message is compared by the same function, with the path so far as its prefix.
      // A difference in the nested agent id is reported as "HeartbeatRequest[0] key 0x0A[0] key
      // 0x0A: ...".
      auto inner = compare(f.bytes, std::get<std::vector<Expect>>(e.value), at);
      if (!inner.empty()) return inner;
    }
  }
  return "";
}

// Protobuf writes a map entry as an embedded message with the key in field 1 and the value in
// field 2, hence 0x0A and 0x12 for strings. The cases put one entry in a map, because the order of
// several entries is not fixed.
std::vector<Expect> map_entry(std::string key, std::string value) {
  return {{0x0A, std::move(key)}, {0x12, std::move(value)}};
}

// The conversion keeps the two's complement bits, which is what a negative int32 carries on the
// wire: -1 becomes 0xFFFFFFFFFFFFFFFF, not 0xFFFFFFFF.
std::uint64_t as_varint(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// Holds the finished bytes rather than the message, so a builder's message can be dropped when it
// returns. The name serves as test name and as the start of the path in compare.
struct WireCase {
  std::string name;
  std::string bytes;
  std::vector<Expect> expected;
};

// Seven fields, all length-delimited, so the keys climb by 8 from 0x0A for field 1 to 0x3A for
// field 7.
WireCase agent_info_case() {
  pb::AgentInfo m;
  m.set_agent_id("a-1");
  m.set_machine_identifier("m-1");
  m.set_agent_version("0.1.0");
  m.set_os_type("macos");
  m.set_os_version("14.2");
  m.set_hostname("host");
  (*m.mutable_attributes())["k"] = "v";
  return {"AgentInfo",
          m.SerializeAsString(),
          {{0x0A, std::string("a-1")},
           {0x12, std::string("m-1")},
           {0x1A, std::string("0.1.0")},
           {0x22, std::string("macos")},
           {0x2A, std::string("14.2")},
           {0x32, std::string("host")},
           {0x3A, map_entry("k", "v")}}};
}

// The nested message gets one field, which keeps its expected content to a single entry; its own
// numbering is covered by agent_info_case.
WireCase heartbeat_request_case() {
  pb::HeartbeatRequest m;
  m.mutable_agent_info()->set_agent_id("a");
  m.set_status("online");
  (*m.mutable_attributes())["k"] = "v";
  m.set_extra_value(-1);  // int32 is sign-extended to ten varint bytes
  return {"HeartbeatRequest",
          m.SerializeAsString(),
          {{0x0A, std::vector<Expect>{{0x0A, std::string("a")}}},
           {0x12, std::string("online")},
           {0x1A, map_entry("k", "v")},
           {0x20, as_varint(-1)}}};
}

WireCase heartbeat_response_case() {
  pb::HeartbeatResponse m;
  m.set_success(true);
  m.mutable_timestamp()->set_seconds(1700000000);
  // Seconds and nanos are both nonzero, so both appear inside the timestamp, as fields 1 and 2
  // with keys 0x08 and 0x10.
  m.mutable_timestamp()->set_nanos(5);
  // A repeated string is written as one field per element, so a second task would add another 0x1A
  // entry to the expected list.
  m.add_pending_tasks("t1");
  m.mutable_config_updates()->set_agent_id("a");
  m.set_requires_restart(true);
  return {"HeartbeatResponse",
          m.SerializeAsString(),
          {{0x08, std::uint64_t{1}},
           {0x12, std::vector<Expect>{{0x08, std::uint64_t{1700000000}}, {0x10, std::uint64_t{5}}}},
           {0x1A, std::string("t1")},
           {0x22, std::vector<Expect>{{0x0A, std::string("a")}}},
           {0x28, std::uint64_t{1}}}};
}

WireCase agent_config_case() {
  pb::AgentConfig m;
  m.set_agent_id("a");
  m.set_collect_inventory_enabled(true);
  m.add_monitor_paths("/tmp");
  m.set_detection_enabled(true);
  // The one fixed 64-bit field of this message: number 5 with type 1 gives 0x29, whereas a varint
  // in the same place would give 0x28.
  m.set_response_auto_block_threshold(0.75);
  m.set_resource_max_mem_mb(512);
  m.set_heartbeat_interval_seconds(60);
  m.set_version("v2");
  (*m.mutable_capabilities())["c"] = "1";
  m.add_policies()->set_policy_id("p");
  return {"AgentConfig",
          m.SerializeAsString(),
          {{0x0A, std::string("a")},
           {0x10, std::uint64_t{1}},
           {0x1A, std::string("/tmp")},
           {0x20, std::uint64_t{1}},
           {0x29, 0.75},
           {0x30, std::uint64_t{512}},
           {0x38, std::uint64_t{60}},
           {0x42, std::string("v2")},
           {0x4A, map_entry("c", "1")},
           {0x52, std::vector<Expect>{{0x0A, std::string("p")}}}}};
}

WireCase policy_case() {
  pb::Policy m;
  m.set_policy_id("p");
  m.set_policy_name("n");
  m.set_policy_type("t");
  m.set_version("1");
  // Nanos stay zero here and are therefore left out, so created_at expects one inner field while
  // updated_at, with both parts set, expects two.
  m.mutable_created_at()->set_seconds(1);
  m.mutable_updated_at()->set_seconds(2);
  m.mutable_updated_at()->set_nanos(3);
  m.set_is_active(true);
  m.set_rules("r");
  m.set_settings("s");
  return {"Policy",
          m.SerializeAsString(),
          {{0x0A, std::string("p")},
           {0x12, std::string("n")},
           {0x1A, std::string("t")},
           {0x22, std::string("1")},
           {0x2A, std::vector<Expect>{{0x08, std::uint64_t{1}}}},
           {0x32, std::vector<Expect>{{0x08, std::uint64_t{2}}, {0x10, std::uint64_t{3}}}},
           {0x38, std::uint64_t{1}},
           {0x42, std::string("r")},
           {0x4A, std::string("s")}}};
}

// Covers fields 1 to 14, so the last key is 14 * 8 + 2 = 0x72. Numbers up to 15 still fit a key of
// one byte. The nested timestamp and the map are checked to their innermost fields.
WireCase detection_result_case() {
  pb::DetectionResult m;
  m.set_detection_id("det-1");
  m.set_detection_type("hash");
  m.set_category("suspicious_behavior");
  m.set_severity("high");
  m.set_confidence(0.95);
  m.set_file_path("/tmp/x");
  m.set_extra_text("e");
  m.set_process_name("proc");
  m.set_extra_value(-2);
  (*m.mutable_metadata())["k"] = "v";
  m.set_ioc_id("ioc-1");
  m.mutable_timestamp()->set_seconds(1700000000);
  m.mutable_timestamp()->set_nanos(1);
  m.set_agent_id("a");
  m.set_machine_id("m");
  return {"DetectionResult",
          m.SerializeAsString(),
          {{0x0A, std::string("det-1")},
           {0x12, std::string("hash")},
           {0x1A, std::string("suspicious_behavior")},
           {0x22, std::string("high")},
           {0x29, 0.95},
           {0x32, std::string("/tmp/x")},
           {0x3A, std::string("e")},
           {0x42, std::string("proc")},
           {0x48, as_varint(-2)},
           {0x52, map_entry("k", "v")},
           {0x5A, std::string("ioc-1")},
           {0x62, std::vector<Expect>{{0x08, std::uint64_t{1700000000}}, {0x10, std::uint64_t{1}}}},
           {0x6A, std::string("a")},
           {0x72, std::string("m")}}};
}

WireCase detection_ack_case() {
  pb::DetectionAck m;
  m.set_detection_id("det-1");
  m.set_acknowledged(true);
  m.set_action_required("none");
  m.mutable_protection_action()->set_action_id("x");
  return {"DetectionAck",
          m.SerializeAsString(),
          {{0x0A, std::string("det-1")},
           {0x10, std::uint64_t{1}},
           {0x1A, std::string("none")},
           {0x22, std::vector<Expect>{{0x0A, std::string("x")}}}}};
}

// Executed is field 8 and a varint, key 0x40, between length-delimited neighbours; sending it as
// text would change the key to 0x42.
WireCase protection_action_case() {
  pb::ProtectionAction m;
  m.set_action_id("a");
  m.set_action_type("kill_process");
  m.set_target_type("process");
  m.set_target_identifier("42");
  m.set_reason("r");
  m.set_policy_id("p");
  m.mutable_action_timestamp()->set_seconds(9);
  m.set_executed(true);
  m.set_result("ok");
  return {"ProtectionAction",
          m.SerializeAsString(),
          {{0x0A, std::string("a")},
           {0x12, std::string("kill_process")},
           {0x1A, std::string("process")},
           {0x22, std::string("42")},
           {0x2A, std::string("r")},
           {0x32, std::string("p")},
           {0x3A, std::vector<Expect>{{0x08, std::uint64_t{9}}}},
           {0x40, std::uint64_t{1}},
           {0x4A, std::string("ok")}}};
}

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// The parameterised tests register as AllMessages/MessageWire, so the plain tests further down can
// use the name MessageWire without clashing.
class MessageWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(MessageWire, EveryFieldHasItsNumberAndType) {
  const auto& c = GetParam();
  // compare returns a description instead of a bool, so a failed expectation prints the path and
  // the first difference.
  EXPECT_EQ(compare(c.bytes, c.expected, c.name), "");
}

// A case runs only when its builder is listed here. The names come from WireCase::name and must
// stay unique.
INSTANTIATE_TEST_SUITE_P(AllMessages, MessageWire,
                         ::testing::Values(agent_info_case(), heartbeat_request_case(),
                                           heartbeat_response_case(), agent_config_case(),
                                           policy_case(), detection_result_case(),
                                           detection_ack_case(), protection_action_case()),
                         [](const auto& info) { return info.param.name; });

// Touching the submessage through its mutable accessor marks it as present, even though nothing in
// it is set. It then goes out as 0A 00, a field of length zero, ahead of the status.
TEST(MessageWire, EmptyAgentInfoIsStillWrittenBeforeTheStatus) {
  pb::HeartbeatRequest m;
  m.mutable_agent_info();
  m.set_status("online");
  // The explicit length is needed because the second byte is NUL. It counts two bytes for the
  // empty message, two for the status key and length, and six letters.
  EXPECT_EQ(m.SerializeAsString(), std::string("\x0A\x00\x12\x06online", 10));
}

// A double without explicit presence is skipped when it is zero, so a receiver cannot tell a
// confidence of 0.0 from one that was never set.
TEST(MessageWire, ZeroConfidenceIsLeftOutAndOtherValuesAreLittleEndianDoubles) {
  pb::DetectionResult m;
  m.set_confidence(0.0);
  EXPECT_EQ(m.SerializeAsString(), "");

  m.set_confidence(0.95);
  const double value = 0.95;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  std::string expected = "\x29";
  // Emits the lowest byte first by shifting, without relying on the host's byte order. For 0.95,
  // whose bits are 3FEE666666666666, the bytes after the key start with 66 and end with EE 3F.
  for (int i = 0; i < 8; ++i) expected.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  EXPECT_EQ(m.SerializeAsString(), expected);
}

TEST(ServiceDefinition, HasTwoUnaryMethodsWithTheirMessages) {
  EXPECT_STREQ(pb::AgentService::service_full_name(), "zelto.agent.AgentService");
  // The service is looked up through the file that declares one of its messages, so the check
  // reads the generated descriptors and needs no server or channel.
  const auto* service = pb::HeartbeatRequest::descriptor()->file()->FindServiceByName("AgentService");
  ASSERT_NE(service, nullptr);
  // Fatal, because the loop below asks for methods 0 and 1 by index.
  ASSERT_EQ(service->method_count(), 2);

  struct Method {
    const char* name;
    const char* input;
    const char* output;
  };
  // Listed in the order in which the service declares its methods, since method(i) goes by
  // position. gRPC builds the call path from the service and method names, so renaming either one
  // cuts off existing peers.
  const Method methods[] = {
      {"Heartbeat", "zelto.agent.HeartbeatRequest", "zelto.agent.HeartbeatResponse"},
      {"SubmitDetection", "zelto.agent.DetectionResult", "zelto.agent.DetectionAck"},
  };
  for (int i = 0; i < 2; ++i) {
    const auto* m = service->method(i);
    EXPECT_EQ(m->name(), methods[i].name);
    EXPECT_EQ(m->input_type()->full_name(), methods[i].input);
    EXPECT_EQ(m->output_type()->full_name(), methods[i].output);
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
  }
}

}  // namespace
