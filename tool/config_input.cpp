/*
 * Hands the settings as typed on the command line to the configuration layer, which completes
 * them; nothing is resolved here.
 */
#include "tool/config_input.hpp"

#include <utility>

namespace kavlo::cli {

// switching is true only for the set command, and credentials always come from the usual source.
config::TypedSettings typed_settings(const Options& args) {
  return {
      .user = args.user,
      .password = args.password,
      .cert = args.cert,
      .no_cert_warning = args.no_cert_warning,
      .timeout = args.timeout,
      .parallel = args.parallel,
      .wait_timeout = args.wait_timeout,
      .wait = args.wait,
      .stagger = args.stagger,
      .batch = args.batch,
      .switching = args.func == Command::set,
      .credentials = config::CredentialSource::usual,
  };
}

// The environment lookup is moved in so that the configuration reads its variables through it.
config::Input config_input(const Options& args, config::Environment environment) {
  return {
      .target = args.device,
      .typed = typed_settings(args),
      .config_path = args.conf,
      .environment = std::move(environment),
  };
}

}  // namespace kavlo::cli
