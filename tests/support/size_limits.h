// Item sizes at and around the size limit of each kind, with whether the limit admits them: the
// table every path that admits content is checked against (the policy itself, a send from a path,
// an inline send).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "proto/states.h"

namespace yarvo::support {

struct SizeCase {
  proto::ItemKind kind;
  uint64_t size;
  bool allowed;
};

inline constexpr SizeCase kSizeLimitCases[] = {
    {proto::ItemKind::Secret, 0, true},         {proto::ItemKind::Secret, 1'048'575, true},
    {proto::ItemKind::Secret, 1'048'576, true}, {proto::ItemKind::Secret, 1'048'577, false},
    {proto::ItemKind::Message, 0, true},        {proto::ItemKind::Message, 16'383, true},
    {proto::ItemKind::Message, 16'384, true},   {proto::ItemKind::Message, 16'385, false},
    {proto::ItemKind::Message, 20'000, false},  {proto::ItemKind::File, 1'048'577, true},
    {proto::ItemKind::File, 3'000'000, true},
};

// How many of the cases the limits admit.
inline constexpr size_t kAdmittedSizeCases =
    static_cast<size_t>(std::count_if(std::begin(kSizeLimitCases), std::end(kSizeLimitCases),
                                      [](const SizeCase& c) { return c.allowed; }));

}  // namespace yarvo::support
