/*
 * An MQTT CONNECT at the provisioning service, as the agent makes it
 */

#pragma once

#include "gateway.h"

namespace Gateway_check {

	/* empty when the service accepted the connection and kept it; else why not */
	std::string mqtt_connect(Gateway const &, std::string const &host, int port);
}
