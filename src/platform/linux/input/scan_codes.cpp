#include "platform/linux/input/scan_codes.hpp"

namespace tamsvelo::x11 {
namespace {

struct ScanToEvdev {
  std::uint8_t scan;
  std::uint8_t evdev;
};

// Set-1 codes without prefix. 0x01..0x53 equal their evdev codes. 0x45 plain is NumLock; Windows
// also reports NumLock as 0x45 with the extended flag, handled in the other table.
constexpr ScanToEvdev plain_keys[] = {
    {0x54, 99},  {0x56, 86},  {0x57, 87},  {0x58, 88},  {0x59, 117},  // SysRq, 102nd, F11, F12, KP=
    {0x64, 183}, {0x65, 184}, {0x66, 185}, {0x67, 186}, {0x68, 187},  // F13..F17
    {0x69, 188}, {0x6A, 189}, {0x6B, 190}, {0x6C, 191}, {0x6D, 192},  // F18..F22
    {0x6E, 193}, {0x76, 194},                                         // F23, F24
    {0x70, 93},  {0x73, 89},  {0x79, 92},  {0x7B, 94},  {0x7D, 124}, {0x7E, 95},  // Japanese keys
    {0xF1, 123}, {0xF2, 122},                                                     // Hanja, Hangul
};

// Set-1 codes with the E0 prefix.
constexpr ScanToEvdev extended_keys[] = {
    {0x1C, 96},  {0x1D, 97},  {0x35, 98},  {0x37, 99},  {0x38, 100}, {0x45, 69},  {0x46, 119},
    {0x47, 102}, {0x48, 103}, {0x49, 104}, {0x4B, 105}, {0x4D, 106}, {0x4F, 107}, {0x50, 108},
    {0x51, 109}, {0x52, 110}, {0x53, 111}, {0x5B, 125}, {0x5C, 126}, {0x5D, 127}, {0x5E, 116},
    {0x5F, 142}, {0x63, 143}, {0x10, 165}, {0x19, 163}, {0x20, 113}, {0x21, 140}, {0x22, 164},
    {0x24, 166}, {0x2E, 114}, {0x30, 115}, {0x32, 172}, {0x65, 217}, {0x66, 156}, {0x67, 173},
    {0x68, 128}, {0x69, 159}, {0x6A, 158}, {0x6B, 157}, {0x6C, 155}, {0x6D, 226},
};

constexpr std::uint8_t plain_identity_first = 0x01;
constexpr std::uint8_t plain_identity_last = 0x53;
constexpr int evdev_to_x_offset = 8;

}  // namespace

std::optional<std::uint8_t> keycode_from_scan(std::uint16_t scan, bool extended) {
  std::optional<int> evdev;
  if (extended) {
    for (const auto& k : extended_keys)
      if (k.scan == scan) evdev = k.evdev;
  } else if (scan >= plain_identity_first && scan <= plain_identity_last) {
    evdev = scan;
  } else {
    for (const auto& k : plain_keys)
      if (k.scan == scan) evdev = k.evdev;
  }
  if (!evdev) return std::nullopt;
  return static_cast<std::uint8_t>(*evdev + evdev_to_x_offset);
}

std::optional<ScanCode> scan_from_keycode(std::uint8_t keycode) {
  if (keycode < evdev_to_x_offset) return std::nullopt;
  const int evdev = keycode - evdev_to_x_offset;
  // The extended table first: it holds the two keys that also have a plain code (NumLock 69 and
  // PrintScreen 99).
  for (const auto& k : extended_keys)
    if (k.evdev == evdev) return ScanCode{k.scan, true};
  if (evdev >= plain_identity_first && evdev <= plain_identity_last)
    return ScanCode{static_cast<std::uint16_t>(evdev), false};
  for (const auto& k : plain_keys)
    if (k.evdev == evdev) return ScanCode{k.scan, false};
  return std::nullopt;
}

}  // namespace tamsvelo::x11
