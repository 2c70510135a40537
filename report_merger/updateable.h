/*
 * Something to be told when the set of reports or one report changed
 */

#pragma once

namespace Report_merger { struct Updateable; }

struct Report_merger::Updateable
{
	virtual void update() = 0;

	virtual ~Updateable() { }
};
