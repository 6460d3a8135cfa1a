// Where the progress screen puts its texts: each step's row, and the columns of the step
// and of its result.
#pragma once

namespace nimbel::present {

inline constexpr int kStepColumn = 10;    // "Connecting to ...", "Sending username... ", ...
inline constexpr int kResultColumn = 50;  // "Connected!", "Accepted!", the count, each message

inline constexpr int kConnectRow = 10;
inline constexpr int kUserRow = 11;
inline constexpr int kPasswordRow = 12;
inline constexpr int kCountRow = 13;
inline constexpr int kMessageRow = 14;  // "Getting Message N", in the result column

}  // namespace nimbel::present
