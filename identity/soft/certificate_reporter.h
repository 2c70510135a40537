/*
 * Report of the certificate's fingerprint
 */

#pragma once

#include <genode/component.h>
#include <genode/reporter.h>
#include <genode/string.h>

namespace Soft_identity { class Certificate_reporter; }

/* report "report": <certificate fingerprint="..."/> */
class Soft_identity::Certificate_reporter
{
	private:

		Genode::Expanding_reporter _reporter;

	public:

		/* "certificate" names the XML node and "report" the report itself; 4096 is just the
		   initial buffer size. */
		explicit Certificate_reporter(Genode::Env &env)
		: _reporter(env, "certificate", "report", 4096) { }

		void report(Genode::String<256> const &fingerprint)
		{
			/* Expanding_reporter can call the lambda again with a larger buffer, so it must only
			   generate XML. */
			_reporter.generate([&] (Genode::Xml_generator &xml) {
				xml.attribute("fingerprint", fingerprint); });
		}
};
