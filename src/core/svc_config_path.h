// Where the program finds its configuration file.
//
// A configuration named on the command line is taken relative to the
// executable's directory. Without one, "server.ini" beside the executable is
// read as always; a daemon installed as a system service has none there and
// reads the system-wide file instead.
#pragma once

#include <string>

namespace plx {

// The system-wide configuration of an installed daemon.
inline constexpr const char* kPLXSystemConfigFileName = "/etc/plxserver/server.ini";

// The configuration file to read for the command line's name aName (the
// default "server.ini" when none was given). When aName is the default and
// the executable's directory holds no such file while aSystemFile exists,
// aSystemFile; otherwise aName resolved against aExeDir (which may not
// exist: the caller reports it).
std::string LocateConfigFile(const std::string& aName, const std::string& aExeDir,
                             const std::string& aSystemFile = kPLXSystemConfigFileName);

} // namespace plx
