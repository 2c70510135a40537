/*
 * gateway_check: checks, one line each, what the gateway needs to reach its
 * hub: configuration, identity, clock, folders, DNS, TCP, TLS and MQTT
 *
 *   gateway_check [--config FILE] [--state DIR] [--bin DIR]
 */

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <openssl/ssl.h>

#include <platform/help.h>

#include "local_checks.h"
#include "network_checks.h"

using namespace Gateway_check;

// Parses the command line, runs the checks in a fixed order and turns their outcome into the exit
// status. main collects the options and calls run, which creates the Report and the Gateway that
// the checks share. check_gateway runs only if read_gateway succeeds, local checks before network
// ones, since the latter depend on what the former found. Failures are counted in the Report and
// do not stop the run, so one call can show several problems.
static Platform::Help const help {
	"Checks the gateway of a system configuration as its agent would see it:\n"
	"the configuration and the agent's agent_config, the registration ID and\n"
	"the identity files in the agent's root, the certificate's expiry (a\n"
	"warning within 30 days), the TPM device for tpm_identity, the clock, the\n"
	"CA folder /etc/azure/root_ca_certificates, the log folder /etc/log, and\n"
	"for the provisioning service and the hub DNS (with the agent's host\n"
	"table), TCP port 8883, the TLS handshake and, at the provisioning\n"
	"service, an MQTT CONNECT as the device. One line per check: ✓ passed,\n"
	"‼ warning, ✗ failed with what to do under it, – not checked.\n"
	"\n"
	"  --config FILE  system configuration (default: " GW_CHECK_DEFAULT_CONFIG ")\n"
	"  --state DIR    state directory, as init's --state\n"
	"  --bin DIR      directory of the component binaries, as init's --bin\n"
	"  --version      the version and the git revision it was built from\n"
	"\n"
	"Reads:  FILE, the agent's ROMs and files under its root; connects to the\n"
	"        provisioning service (" GW_DPS_GLOBAL_ENDPOINT ") and the hub\n"
	"Writes: nothing\n"
	"Environment: GATEWAY_CHECK_NOW, seconds since 1970, is taken as the time\n"
	"        of the clock and expiry checks (for tests only)\n"
	"Exit status: 0 when no check failed (warnings pass), 1 when one failed,\n"
	"2 for bad arguments\n"
};

namespace {

	char const *usage = "usage: gateway_check [--config FILE] [--state DIR] [--bin DIR]";

	time_t now()
	{
		// Text that does not start with a number reads as 0, that is 1970, which check_clock
		// reports as not set.
		if (char const *fake = std::getenv("GATEWAY_CHECK_NOW"))
			return time_t(std::strtoll(fake, nullptr, 10));
		return time(nullptr);
	}

	void check_gateway(Report &report, Gateway &gateway)
	{
		check_agent_config(report, gateway);
		// Must come before check_service: it stores the registration ID with which mqtt_connect
		// builds its client ID.
		bool const identity = check_identity(report, gateway);

		if (gateway.generator.kind == Generator::Kind::TPM)
			check_tpm_device(report, gateway);

		// The certificate is read again from disk and not tied to 'identity', so its dates are
		// checked even when, say, the key does not match.
		if (Certificate const cert = device_certificate(gateway)) {
			/* one reading of the clock for both lines */
			time_t const t = now();
			check_expiry(report, gateway, cert.get(), t);
			check_clock(report, cert.get(), t);
		} else {
			report.skip("certificate expiry", "no certificate");
			report.skip("clock", "no certificate to compare it with");
		}

		bool const ca_folder = check_ca_folder(report, gateway);
		check_log_folder(report, gateway);

		// With a broken host table names could resolve differently than for the agent, so none of
		// the network checks run.
		if (apply_host_table(report, gateway)) {
			// Carries the two local results along, so that check_service still tries DNS and TCP
			// but skips TLS when either is false.
			Local_state const local { identity, ca_folder };
			check_service(report, gateway, { "provisioning service", GW_DPS_GLOBAL_ENDPOINT, true }, local);
			if (gateway.hub_host.empty())
				report.skip("DNS, TCP and TLS of the hub", "agent_config names no hub");
			else
				check_service(report, gateway, { "hub", gateway.hub_host, false }, local);
		}
	}

	int run(std::string const &config, std::string const &state, std::string const &bin)
	{
		Report  report;
		Gateway gateway;

		if (read_gateway(report, gateway, config, state, bin))
			check_gateway(report, gateway);

		std::printf("%u failed, %u warning%s\n", report.failed(), report.warnings(),
		            report.warnings() == 1 ? "" : "s");
		// The status is 1 however many checks failed; the count itself would wrap, as 256 becomes
		// 0 in an exit status of eight bits.
		return report.failed() ? 1 : 0;
	}
}


int main(int argc, char **argv)
{
	std::string config = GW_CHECK_DEFAULT_CONFIG, state, bin;

	// Arguments take effect from left to right: a repeated option overwrites the earlier value,
	// and --help ends the run unless a bad argument came before it.
	for (int i = 1; i < argc; i++) {
		std::string const arg = argv[i];
		if (arg == "--help" || arg == "-h") {
			std::printf("%s\n\n%s", usage, Platform::help_text());
			return 0;
		}
		if (arg == "--version") {
			Platform::print_version(argv[0]);
			return 0;
		}
		// The conditional picks the string to assign to, and ++i consumes the value. An option in
		// last place has no value and falls through to the usage text and status 2.
		if ((arg == "--config" || arg == "--state" || arg == "--bin") && i + 1 < argc)
			(arg == "--config" ? config : arg == "--state" ? state : bin) = argv[++i];
		else {
			std::fprintf(stderr, "%s\n", usage);
			return 2;
		}
	}

	// An exception counts as a failed check, status 1; status 2 stays reserved for bad arguments.
	try { return run(config, state, bin); }
	catch (std::exception const &e) {
		std::fprintf(stderr, "gateway_check: %s\n", e.what());
		return 1;
	}
}
