// Hand-maintained data, not generated: these tables were transcribed from the detector's reference tables
// when the detector was written, and there is no generator. Edit them here; the declared counts must match.

#include "injection/cmdexe_tables.h"

namespace vorsel::injection::cmdexe {

// Holds the word lists behind the shell-command detector. Pass looks up a word here through a hash
// built once over pointers to these entries, and the type stored beside the word then decides what
// must follow it. For the words ";", "cat", "x" the operator makes "cat" a command, argWord asks
// for a non-empty next word, and "x" satisfies it. Comparison is exact and the word after an
// operator is lower-cased first, so entries must be non-empty and in lower case to be found there.
const std::array<ShellCmd, kShellCmdCount> shellcmdList = {{
    {"[", argWord},
    {"[[", argWord},
    {"ifconfig", argNone},
    {"type", argPath},
    {"nc", argNone},
    {"/bin/bash", argOption},
    {"bash", argOption},
    {"/bin/cat", argWord},
    {"/bin/eject", argNone},
    {"/bin/perl", argWord},
    {"/bin/rm", argNone},
    {"/bin/sleep", argNone},
    {"/bin/uname", argNone},
    {"/sbin/ping", argNone},
    {"/sbin/sleep", argNone},
    {"/usr/bin/curl", argNone},
    {"/usr/bin/env", argNone},
    {"/usr/bin/finger", argNone},
    {"/usr/bin/mail", argNone},
    {"/usr/bin/nc", argNone},
    {"/bin/nc", argNone},
    {"/usr/bin/nmap", argNone},
    {"/usr/bin/perl", argWord},
    {"/usr/bin/sftp", argNone},
    {"/usr/bin/sleep", argNone},
    {"sleep", argWord},
    {"/usr/bin/ssh", argNone},
    {"/usr/bin/telnet", argNone},
    {"/usr/bin/traceroute", argNone},
    {"/usr/bin/wget", argNone},
    {"/usr/kerberos/bin/ftp", argNone},
    {"/usr/sbin/lsof", argNone},
    {"curl", argNone},
    {"echo", argWord},
    {"lwp-download", argNone},
    {"nmap", argNone},
    {"perl", argWord},
    {"ping", argNone},
    {"rm", argNone},
    {"sftp", argNone},
    {"ssh", argNone},
    {"telnet", argNone},
    {"wget", argNone},
    {"uname", argNone},
    {"cat", argWord},
    {"nmap.exe", argNone},
    {"c:tmpnmap.exe", argNone},
    {"net.exe", argNone},
    {"nc.exe", argNone},
    {"/opt/nmap.exe", argNone},
    {"/usr/bin/nmap.exe", argNone},
    {"nslookup", argNone},
    {"/usr/bin/nslookup", argNone},
    {"/bin/sh", argOption},
    {"sh", argOption},
    {"python", argOption},
    {"ruby", argOption},
    {"php", argOption},
    {"netstat", argOption},
    {"ps", argOption},
    {"windowssystem32tracert", argNone},
    {"c:windowssystem32net", argNone},
    {"c:windowssystem32net.exe", argNone},
    {"c:windowssystem32ftp", argNone},
    {"c:windowssystem32ftp.exe", argNone},
    {"z:windowssystem32net", argNone},
    {"z:windowssystem32net.exe", argNone},
    {"z:windowssystem32ftp", argNone},
    {"z:windowssystem32ftp.exe", argNone},
    {"z:windowssystem32whoami.exe", argNone},
}};

// isShellOp turns away words longer than three bytes, or not starting with '&', ';', '|' or '<',
// before it searches here. An operator outside those limits needs that check widened too.
const std::array<std::string_view, kShellOpsCount> shellops = {
    "&", "&;", ";", "|", "|&", "||", "&&", "<<", "<", "&|", "&||", "&&&",
};

// Exactly five bytes of each entry are packed into an integer, so none may be shorter and later
// bytes would not count. "/sbin" therefore also matches "/sbinx", while "/bin" without its second
// slash matches nothing.
const std::array<std::string_view, kRootDirsCount> rootdirs = {
    "/var/", "/etc/", "/bin/", "/lib/", "/usr/", "/tmp/", "/sbin", "/winn",
};

}  // namespace vorsel::injection::cmdexe
