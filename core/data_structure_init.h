// Bringing a board's tables into their initial state at board start, the start banner, and
// releasing the tables at board stop.
#pragma once

struct per_device;

// Every component's per-board tables in a fixed order, then the command queues, then the start
// statistics. Answers 0, or the status of the first step that failed; the steps already done
// are not undone here (the start's failure path runs the cleanup, which releases them).
int kx7350_driver_data_structure_init(per_device* pdev);
// Lets the components that hold resources release them; safe after a failed or partial
// initialisation and when run twice. Answers 0.
int kx7350_driver_data_structure_cleanup(per_device* pdev);
// The software and hardware banner lines, and the pairing check of a dual board's halves.
void kx7350_attach_success_print(per_device* pdev);
