/*
 * Entry of the cloud agent
 */

#include <curl/curl.h>

#include "main.h"

void Libc::Component::construct(Libc::Env &env)
{
	/* all global features, for the file upload */
	Libc::with_libc([&] { curl_global_init(CURL_GLOBAL_ALL); });

	static Azure_iot_agent::Main main(env);
	Azure_iot_agent::main_object = &main;

	main.start();
}
