"""What a reader of the output sees, and when: while a library call waits at a gate, only
"Program start\\n" is out (no counter line is flushed); while the program waits for its input,
everything up to the prompt is out."""

import os
import subprocess
import tempfile
import unittest

import support


class Flushing(unittest.TestCase):
    def test_only_the_first_line_during_calls_and_everything_while_waiting(self):
        with tempfile.TemporaryDirectory() as gate_dir:
            gates = support.make_gates(gate_dir)
            output_read, output_write = os.pipe()
            input_read, input_write = os.pipe()
            process = subprocess.Popen(
                support.command(ARGS.program),
                stdin=input_read,
                stdout=output_write,
                stderr=subprocess.PIPE,
                env=support.environment(ARGS.probe_dir, PROBE_GATE_DIR=gate_dir),
            )
            os.close(output_write)
            os.close(input_read)
            try:
                seen = b""
                for call, fifo in enumerate(gates, start=1):
                    gate = support.open_gate(fifo, process)
                    seen += support.read_available(output_read)
                    self.assertEqual(seen, b"Program start\n", "out while call %d waits" % call)
                    os.close(gate)

                seen += support.read_until(output_read, len(support.LONE_RUN) - len(seen))
                self.assertEqual(seen, support.LONE_RUN)
                self.assertIsNone(process.poll(), "the program waits for its input")

                os.write(input_write, b"x\n")
                os.close(input_write)
                input_write = None
                self.assertEqual(process.wait(support.GUARD_SECONDS), 0)
                self.assertEqual(support.read_to_end(output_read), b"", "nothing after the read")
                self.assertEqual(process.stderr.read(), b"")
            finally:
                if process.poll() is None:
                    process.kill()
                process.wait()
                process.stderr.close()
                os.close(output_read)
                if input_write is not None:
                    os.close(input_write)


if __name__ == "__main__":
    parser = support.argument_parser()
    parser.add_argument("--probe-dir", required=True)
    ARGS = parser.parse_args()
    support.run_tests(Flushing)
