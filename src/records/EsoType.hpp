#pragma once

// Model kind shared by the input and output record families and the problem input.
enum EsoType : int
{
  KELM = 0,
  KELM2 = 1,
  FMI = 2
};
