#pragma once
// The two flags every analytics report carries, typed so that a call site names what it asks for
// and a swapped pair does not build. Here, below the analytics front end, because the download
// engine reports through its host interface without linking the front end.

// Delivered before the call returns (kWait), or queued for the report SDK to deliver (kNoWait).
enum class EnumReportWait : bool { NoWait = false, Wait = true };
// A funnel document marked as a toolkit event ("kit_type" 2) whatever the build (kKit), or typed
// by the build (kNoKit).
enum class EnumReportKit : bool { NoKit = false, Kit = true };

inline constexpr EnumReportWait kNoWait = EnumReportWait::NoWait;
inline constexpr EnumReportWait kWait = EnumReportWait::Wait;
inline constexpr EnumReportKit kNoKit = EnumReportKit::NoKit;
inline constexpr EnumReportKit kKit = EnumReportKit::Kit;
