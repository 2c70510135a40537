/*
 * Reports of the three identity files
 */

#pragma once

#include <identity/file_reporter.h>

namespace Identity { struct File_reports; }

/* each report takes its file from the config attribute of the same name */
struct Identity::File_reports : Noncopyable
{
	Genode::Env                   &env;
	Genode::Attached_rom_dataspace config { env, "config" };

	File_reporter certificate { env, config, "certificate" };
	File_reporter private_key { env, config, "private_key" };
	File_reporter identity    { env, config, "identity" };

	explicit File_reports(Genode::Env &env) : env(env) { }
};
