// The signing library's version, as GetPkiVersion reports it.
#pragma once

#define QELMPkiVersion "2.0.1.2"
