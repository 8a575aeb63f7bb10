// Product identification printed at start-up and in the help texts.
#pragma once

namespace plx {

inline constexpr const char* kPLXVersionLine = "PLXServer-console (Linux) revision 6584";
inline constexpr const char* kPLXBuildLine = "Quorvane-Server-v6584-Linux";

inline constexpr const char* kPLXAboutSiteLine = "Site: https://quorvane.example/plxserver";
inline constexpr const char* kPLXAboutOriginLine = "Origin: Quorvane PLX server for Linux";
inline constexpr const char* kPLXAboutEMailLine = "E-Mail: plxserver@quorvane.example";

} // namespace plx
