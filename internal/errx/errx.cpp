/*
 * Defines the process-wide coded errors declared in errx.h, plus the Wrapf helper. Each value
 * pairs a code with a format text passed through i18n::T during static initialisation, and callers
 * copy it with WithArgs or WithHost before raising it. The code's thousands band picks the exit
 * code through Errx::ExitCode. The placeholders in each text fix how many values WithArgs must
 * supply, and in which order. Wrapf renders ErrExecute around a formatted context and appends the
 * cause's message, and that cause stays reachable for Is and As.
 */
#include "internal/errx/errx.h"

#include "internal/i18n/i18n.h"

namespace halyx::errx {

// Codes 4001 to 4043 divide by 1000 to 4, so ExitCode gives 127 for all of them; here the two %s
// take the user, then the group.
const Errx ErrUserOrGroupIsRoot{4001, i18n::T("user or group cannot be root [%s:%s]")};
// %d takes the port as an integer value, e.g. WithArgs(80).
const Errx ErrInvalidDBPort{4002, i18n::T("invalid db port '%d', should between 1024~65534")};
const Errx ErrInvalidHostIP{4003, i18n::T("invalid host ip %s")};
// The first %s is the data directory and the second is the app directory, in that order.
const Errx ErrDataDirUnderAppDir{
    4004, i18n::T("data directory [%s] cannot be sub dir of app directory [%s]")};
const Errx ErrRelativeDir{4005, i18n::T("dir is a relative path: '%s'")};
const Errx ErrInvalidDirChars{4006, i18n::T("dir name contains invalid characters: %s")};
const Errx ErrInvalidDBRole{4007, i18n::T("invalid database role: '%s'")};
const Errx ErrInvalidURL{4008, i18n::T("invalid url: %s")};
// No placeholder, so this value can be raised as is, without WithArgs.
const Errx ErrNilSSHOption{4009, i18n::T("ssh option is nil")};
const Errx ErrCheckOSNotSatisfied{4010, i18n::T("system does not satisfy checkos requirement")};
const Errx ErrMissingParams{4011, i18n::T("missing required param(s)")};
const Errx ErrClusterNameExists{4012, i18n::T("cluster name '%s' already exist")};
const Errx ErrPortInUse{4013, i18n::T("port %d already in use")};
const Errx ErrDistroMismatch{4014, i18n::T("distro info not similarity in one cluster")};
const Errx ErrUnknownCPUArch{4015, i18n::T("unknown cpu arch: %s")};
const Errx ErrOnlyX86Package{4016, i18n::T("only support x86_64 architecture package on %s")};
// Adjacent literals join into one format text before reaching i18n::T.
const Errx ErrInvalidName{4017, i18n::T("invalid name '%s', name should only contain alphabets, "
                                        "numbers, hyphen (-), underscore (_), and dot (.)")};
const Errx ErrEmptyClusterName{4018, i18n::T("cluster name can not be empty")};
const Errx ErrReservedClusterName{4019, i18n::T("cluster name '%s' is reserved word")};
const Errx ErrNoDBServer{4020, i18n::T("no db server found in config")};
const Errx ErrInvalidCheckItem{4021, i18n::T("invalid check item: %s")};
const Errx ErrPackageRequiredWhenSkipDistro{
    4022, i18n::T("you need specify install package path when skip check distro")};
const Errx ErrConfigRequired{4023, i18n::T("config yaml is required")};
const Errx ErrUpstreamIsSelf{4024, i18n::T("upstream host cannot be self host: %s")};
const Errx ErrUpstreamNotFound{4025, i18n::T("upstream host %s not found in cluster")};
const Errx ErrNoPrimary{4026, i18n::T("not found primary db server in config")};
const Errx ErrCascadeUpstreamIsPrimary{
    4027, i18n::T("cascade_standby upstream host cannot be primary host: %s")};
const Errx ErrMultiplePrimary{4028, i18n::T("found more than one primary server: %s")};
const Errx ErrCascadeUpstreamEmpty{4029, i18n::T("cascade db's upstream host cannot empty")};
const Errx ErrClusterNotExist{4030, i18n::T("cluster %s doesn't exist")};
const Errx ErrPasswordLength{4031, i18n::T("the password must contains 8 to 16 characters: %s")};
const Errx ErrPasswordMismatch{4032, i18n::T("two passwords entered are different")};
const Errx ErrTooManyDBServers{4033, i18n::T("the number of db servers should be less than 9")};
const Errx ErrXlogDirUnderDataDir{
    4034, i18n::T("xlog directory cannot be sub directory of data directory")};
const Errx ErrSSHOptionMissing{
    4035,
    i18n::T(
        "ssh_option must be configured for remote servers, these servers are not configured: %s")};
// The text spans two lines and holds escaped quotes, and the test compares it byte for byte, so
// any change here must be matched there.
const Errx ErrPlainPassword{
    4036, i18n::T("password field [%s] must be encrypted with halyx, raw password in config is not "
                  "allowed\nPlease type \"halyx encrypt -h\" for more help")};
const Errx ErrPluginUnsupportedVersion{
    4037, i18n::T("Vorelin does not support plugins before version 2.1.0")};
const Errx ErrAbortedByUser{4038, i18n::T("abort operation by user")};
const Errx ErrTooFewCMServers{4039, i18n::T("cm_servers requires at least 2 hosts")};
const Errx ErrDuplicateBaseDir{4040, i18n::T("base_dir can not use same dir in host %s")};
const Errx ErrDCFWithTwoCMServers{4041, i18n::T("not support enable_dcf=on for 2 cm_servers")};
// Three values in order: user, host, cluster. Supplying fewer leaves %!s(MISSING) marks, as the
// test shows.
const Errx ErrUserInUse{4042, i18n::T("user '%s' on host %s already used in cluster %s")};
const Errx ErrGatewayIPRequired{
    4043, i18n::T("'third_party_gateway_ip' is required in global.cm_option.cm_server_conf, remove "
                  "'-y' flag and retry")};
// From here the codes have five or six digits, so Code / 1000 is 50 or more and ExitCode gives 1;
// e.g. 50000 / 1000 = 50.
const Errx ErrExecute{50000, i18n::T("execute error: %s")};
const Errx ErrExecutorNotFound{50001, i18n::T("not found executor")};
const Errx ErrScriptFailed{50002, i18n::T("bash script file execution failure")};
const Errx ErrAddProgressBar{50003, i18n::T("error adding progress bar to pool: %v")};
const Errx ErrRemoveProgressBar{50004, i18n::T("error removing progress bar from pool: %v")};
const Errx ErrNoCheckerFactory{50005, i18n::T("there is no factory for check item '%s'")};
const Errx ErrMarshalConfig{50101, i18n::T("failed to marshal config, because %s")};
const Errx ErrUnmarshalConfig{50102, i18n::T("failed to unmarshal config, because %s")};
const Errx ErrSaveConfig{50103, i18n::T("failed to save config, because %s")};
const Errx ErrDataDirInUse{50105, i18n::T("exist a running db use data dir %s")};
const Errx ErrHostNotInCluster{50106, i18n::T("not found host %s in cluster")};
const Errx ErrNilConfig{50107, i18n::T("nil config")};
const Errx ErrDirExists{50201, i18n::T("host[%s] dir %s already exists")};
// Two values: the path, then the reason text.
const Errx ErrCreateDir{50202, i18n::T("failed to create dir '%s', because %s")};
const Errx ErrCreateFile{50203, i18n::T("failed to create file '%s', because %s")};
const Errx ErrReadConfigFile{50204, i18n::T("failed to read config file '%s', because %s")};
const Errx ErrFileNotExist{50205, i18n::T("file %s not exist")};
const Errx ErrIllegalPathChars{50206, i18n::T("there are illegal characters in the path: %s")};
const Errx ErrDirNotEmpty{50207, i18n::T("dir '%s' not empty")};
const Errx ErrCreateTempDir{50208, i18n::T("failed to create temprory dir, because %s")};
const Errx ErrClusterNotFound{50209, i18n::T("not found cluster '%s'")};
const Errx ErrDirNotExist{50210, i18n::T("dir %s not exists")};
const Errx ErrFileExists{50211, i18n::T("file %s already exists")};
const Errx ErrUserExists{50301, i18n::T("user %s already exist")};
const Errx ErrUserNotExist{50302, i18n::T("user %s not exist")};
const Errx ErrUserGroupMismatch{50303, i18n::T("user group not match, expect %s, actual %s")};
const Errx ErrPathOwner{50304, i18n::T("the file/dir path '%s' not belongs to %s")};
const Errx ErrNoSudo{50305, i18n::T("the user '%s' dose not have sudo privilege")};
// Six-digit codes: 506001 / 1000 = 506, which is not 4, so ExitCode gives 1.
const Errx ErrRequestURL{506001, i18n::T("failed to request url '%s', because %s")};
const Errx ErrReadHTTPBody{506002, i18n::T("failed to read http body, because %s")};
const Errx ErrNICBonding{506003, i18n::T("failed to obtain network card bonding information, %s")};
const Errx ErrDetectNIC{506004, i18n::T("failed to detect network card for %s")};
const Errx ErrCPUInstructionSet{508001, i18n::T("not found cpu instruction set: %s")};
const Errx ErrSoftwareMissing{508002, i18n::T("these softwares are not installed: %s")};
const Errx ErrBadSysctl{508003, i18n::T("bad sysctl config '%s', because %s")};
const Errx ErrRemoveIPC{508004, i18n::T("the value of RemoveIPC must be 'no'")};
const Errx ErrCommandNotFound{508005, i18n::T("not found '%s', please install it first")};
const Errx ErrDependencyMissing{508006, i18n::T("no dependent package %s")};
// Three values: package name, expected version, actual version.
const Errx ErrDependencyVersion{
    508007,
    i18n::T("%s dependent package version does not meet the requirements expect: %s (actual: %s)")};
const Errx ErrPythonVersion{508008, i18n::T("the version of Python should larger than %s")};
const Errx ErrCommandNotFoundLink{508009,
                                  i18n::T("not found '%s', please install or create a soft link")};

// Returns empty for an empty err, so callers can pass every result through it.
Error Wrapf(const Error& err, std::string_view format, const Args& values) {
  if (err.ok()) return {};
  // With no values the format is used as written, so a literal % such as in "100% done" is not
  // read as a verb. The context then enters ErrExecute as a value, so its own % signs are not
  // formatted a second time.
  std::string context = values.empty() ? std::string(format) : Sprintf(format, values);
  // The rendered ErrExecute text is only a message, and WrapRaw keeps err as the cause, so Is
  // finds err's code but not 50000. E.g. context "mkdir /data" over "[HALYX-50205] file /x not
  // exist" gives "[HALYX-50000] execute error: mkdir /data: [HALYX-50205] file /x not exist".
  return WrapRaw(err, ErrExecute.WithArgs(context).Error() + ": " + err.Message());
}

}  // namespace halyx::errx
