/*
 * Checks of the way to the provisioning service and the hub
 */

#pragma once

#include "gateway.h"

namespace Gateway_check {

	struct Service
	{
		std::string name;     /* "provisioning service", "hub" */
		std::string host;
		bool        connect;  /* also an MQTT CONNECT as the device */
	};

	/* what the local checks found, on which the connection depends */
	struct Local_state
	{
		bool identity;    /* key, certificate and registration ID usable */
		bool ca_folder;
	};

	/* loads the agent's host table; false, with the line, when it is broken */
	bool apply_host_table(Report &, Gateway const &);

	/* DNS, TCP to port 8883, the TLS handshake and, where asked, MQTT CONNECT */
	void check_service(Report &, Gateway const &, Service const &, Local_state);
}
