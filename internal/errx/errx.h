/*
 * Declares the shared coded-error values and the Wrapf helpers. Each extern names one Errx defined
 * in errx.cpp, and its trailing comment gives the code, whose thousands band decides
 * Errx::ExitCode. Wrapf comes in two forms: one takes a ready Args list, and a variadic template
 * converts each value to Arg and forwards to the first. Both forms therefore render the same way.
 */
#pragma once
// The coded errors that every subsystem raises: one process-wide value per code, made
// once at start and never changed. Raise a copy (`WithArgs`, `WithHost`) when arguments
// or a host are needed; the value itself when its message has no placeholder.
//
// Thread safety: the values are read-only after static initialisation.

#include "internal/errx/error.h"
#include "internal/errx/gofmt.h"

namespace halyx::errx {

// 4001 to 4043 form the band that ExitCode maps to 127 (Code / 1000 == 4), so a new code in this
// band changes the exit status callers see.
extern const Errx ErrUserOrGroupIsRoot;              // 4001
extern const Errx ErrInvalidDBPort;                  // 4002
extern const Errx ErrInvalidHostIP;                  // 4003
extern const Errx ErrDataDirUnderAppDir;             // 4004
extern const Errx ErrRelativeDir;                    // 4005
extern const Errx ErrInvalidDirChars;                // 4006
extern const Errx ErrInvalidDBRole;                  // 4007
extern const Errx ErrInvalidURL;                     // 4008
extern const Errx ErrNilSSHOption;                   // 4009
extern const Errx ErrCheckOSNotSatisfied;            // 4010
extern const Errx ErrMissingParams;                  // 4011
extern const Errx ErrClusterNameExists;              // 4012
extern const Errx ErrPortInUse;                      // 4013
extern const Errx ErrDistroMismatch;                 // 4014
extern const Errx ErrUnknownCPUArch;                 // 4015
extern const Errx ErrOnlyX86Package;                 // 4016
extern const Errx ErrInvalidName;                    // 4017
extern const Errx ErrEmptyClusterName;               // 4018
extern const Errx ErrReservedClusterName;            // 4019
extern const Errx ErrNoDBServer;                     // 4020
extern const Errx ErrInvalidCheckItem;               // 4021
extern const Errx ErrPackageRequiredWhenSkipDistro;  // 4022
extern const Errx ErrConfigRequired;                 // 4023
extern const Errx ErrUpstreamIsSelf;                 // 4024
extern const Errx ErrUpstreamNotFound;               // 4025
extern const Errx ErrNoPrimary;                      // 4026
extern const Errx ErrCascadeUpstreamIsPrimary;       // 4027
extern const Errx ErrMultiplePrimary;                // 4028
extern const Errx ErrCascadeUpstreamEmpty;           // 4029
extern const Errx ErrClusterNotExist;                // 4030
extern const Errx ErrPasswordLength;                 // 4031
extern const Errx ErrPasswordMismatch;               // 4032
extern const Errx ErrTooManyDBServers;               // 4033
extern const Errx ErrXlogDirUnderDataDir;            // 4034
extern const Errx ErrSSHOptionMissing;               // 4035
extern const Errx ErrPlainPassword;                  // 4036
extern const Errx ErrPluginUnsupportedVersion;       // 4037
extern const Errx ErrAbortedByUser;                  // 4038
extern const Errx ErrTooFewCMServers;                // 4039
extern const Errx ErrDuplicateBaseDir;               // 4040
extern const Errx ErrDCFWithTwoCMServers;            // 4041
extern const Errx ErrUserInUse;                      // 4042
extern const Errx ErrGatewayIPRequired;              // 4043
// From here no code falls in the 4000s, so each maps to exit code 1; 50000 is also the code Wrapf
// renders around wrapped errors.
extern const Errx ErrExecute;                        // 50000
extern const Errx ErrExecutorNotFound;               // 50001
extern const Errx ErrScriptFailed;                   // 50002
extern const Errx ErrAddProgressBar;                 // 50003
extern const Errx ErrRemoveProgressBar;              // 50004
extern const Errx ErrNoCheckerFactory;               // 50005
extern const Errx ErrMarshalConfig;                  // 50101
extern const Errx ErrUnmarshalConfig;                // 50102
extern const Errx ErrSaveConfig;                     // 50103
extern const Errx ErrDataDirInUse;                   // 50105
extern const Errx ErrHostNotInCluster;               // 50106
// No placeholder, so Error(ErrNilConfig) can be raised directly, as the tests do.
extern const Errx ErrNilConfig;                      // 50107
extern const Errx ErrDirExists;                      // 50201
extern const Errx ErrCreateDir;                      // 50202
extern const Errx ErrCreateFile;                     // 50203
extern const Errx ErrReadConfigFile;                 // 50204
extern const Errx ErrFileNotExist;                   // 50205
extern const Errx ErrIllegalPathChars;               // 50206
extern const Errx ErrDirNotEmpty;                    // 50207
extern const Errx ErrCreateTempDir;                  // 50208
extern const Errx ErrClusterNotFound;                // 50209
extern const Errx ErrDirNotExist;                    // 50210
extern const Errx ErrFileExists;                     // 50211
extern const Errx ErrUserExists;                     // 50301
extern const Errx ErrUserNotExist;                   // 50302
extern const Errx ErrUserGroupMismatch;              // 50303
extern const Errx ErrPathOwner;                      // 50304
extern const Errx ErrNoSudo;                         // 50305
// Six-digit codes still give exit code 1: 506001 / 1000 = 506.
extern const Errx ErrRequestURL;                     // 506001
extern const Errx ErrReadHTTPBody;                   // 506002
extern const Errx ErrNICBonding;                     // 506003
extern const Errx ErrDetectNIC;                      // 506004
extern const Errx ErrCPUInstructionSet;              // 508001
extern const Errx ErrSoftwareMissing;                // 508002
extern const Errx ErrBadSysctl;                      // 508003
extern const Errx ErrRemoveIPC;                      // 508004
extern const Errx ErrCommandNotFound;                // 508005
extern const Errx ErrDependencyMissing;              // 508006
extern const Errx ErrDependencyVersion;              // 508007
extern const Errx ErrPythonVersion;                  // 508008
// Last declared code; adding a code needs both an extern here and its definition in errx.cpp.
extern const Errx ErrCommandNotFoundLink;            // 508009

// Wraps `err` under code 50000: "[HALYX-50000] execute error: <context>: <err>", keeping
// `err` as the cause. The context is `format` filled with `values` when any are given,
// else `format` as written. An empty `err` gives an empty error.
Error Wrapf(const Error& err, std::string_view format, const Args& values = {});
// The constraint rejects a call whose only value is an Args. Without it, a non-const Args lvalue
// would bind to A0&& as a better match than const Args& and would pick this template, which cannot
// turn an Args into one Arg. With it, Wrapf(err, fmt, list) reaches the list overload.
template <class A0, class... A>
requires(!(sizeof...(A) == 0 && std::is_same_v<std::remove_cvref_t<A0>, Args>)) Error
    Wrapf(const Error& err, std::string_view format, A0&& v0, A&&... values) {
  // Each value goes through Arg's converting constructors, e.g. "/data" as const char* becomes a
  // string and 42 becomes int64_t, and the list overload then does the formatting.
  return Wrapf(err, format, Args{Arg(std::forward<A0>(v0)), Arg(std::forward<A>(values))...});
}

}  // namespace halyx::errx
