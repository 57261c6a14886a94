# The output texts of the example programs, shared by their ctest cases
# here and in tests/examples. In the texts "\\n" and "\\t" stand for a line
# end and a tab, and "<argv0>" for the program as started; the *_out
# variables are regular expressions.
set(pass_cpu "Example passed on CPU.\\n")
set(gpu_missing "Could not find compatible GPU\\nPlease run the example with CPU instead\\n")
set(usage "Inappropriate engine kind.\\nPlease run the example like this: <argv0> [cpu|gpu]")
set(int8_conv_out "^(No int8 convolution implementation is available for this platform\\.\\nPlease refer to the developer guide for details\\.\\n)?Example passed on CPU\\.\\n$")
set(relu_naive "Implementation: naive.\\nConv + ReLU w/ nchw format completed.\\n")
set(relu_blocked "Implementation: blocked.\\nConv + ReLU w/ blocked format completed.\\n")
set(relu_fused "Implementation: fused.\\nConv + ReLU w/ fusing completed.\\n")
set(relu_choices "The implementation can be one of:\\n - naive: NCHW format without fusion\\n - blocked: format propagation without fusion\\n - fused: format propagation with fusion\\n - validation: runs all implementations\\n\\nValidation will run if no parameters are specified.\\n\\n")
set(quantized_out "^# DYNAMIC quantization\\n\\n\\tComputing q10n params for A\\n\\t\\tData type: uint8_t\\n\\t\\tScale:0\\.0268 \\(inverse scale:37\\.3\\)\\n\\t\\tZero point:75\\n\\n\\tComputing q10n params for B\\n\\t\\tData type: int8_t\\n\\t\\tScale:0\\.00786 \\(inverse scale:127\\)\\n\\t\\tZero point:0\\n\\n\\tComputing q10n params for C\\n.*\\nAccuracy check: OK\\n\\n# STATIC quantization\\n\\n\\tComputing q10n params for C\\n\\t\\*+\\n\\t\\* NOTE: These computation do not happen in real world \\*\\n.*\\nAccuracy check: OK\\n\\nExample passed on CPU\\.\\n$")
set(sgemm_out "^Compare SGEMM vs dynamic MatMul\\n\\tL2 Norms\\n\\t\\tReference matrix:[0-9.e+-]+\\n\\t\\tError:[0-9.e+-]+\\n\\t\\tRelative_error:[0-9.e+-]+\\n\\tAccuracy check: OK\\nCompare SGEMM vs static MatMul\\n\\tL2 Norms\\n.*\\tAccuracy check: OK\\nExample passed on CPU\\.\\n$")
set(older_pass "Example passes\\n")
# The flat-interface examples' own errors, reported from the shared header.
set(flat_error "^\\[.*example_utils\\.h:[0-9]+\\] Error in the example: ")
set(flat_usage "${flat_error}inappropriate engine kind\\.\\nPlease run the example like this: <argv0> \\[cpu\\|gpu\\]\\.\\.\\nExample failed\\.\\n$")
set(flat_gpu_missing "${flat_error}could not find compatible GPU\\nPlease run the example with CPU instead\\.\\nExample failed\\.\\n$")
set(f32_lstm_params "Parameters:\\n batch = 128\\n feature size = 1024\\n maximum source sequence length = 28\\n maximum target sequence length = 28\\n number of layers of the bidirectional encoder = 1\\n number of layers of the unidirectional encoder = 7\\n number of layers of the decoder = 8\\n")
set(int8_lstm_params "Parameters:\\n batch = 64\\n feature size = 1024\\n maximum source sequence length = 25\\n maximum target sequence length = 27\\n number of layers of the bidirectional encoder = 1\\n number of layers of the unidirectional encoder = 7\\n number of layers of the decoder = 8\\n")
set(int8_lstm_unimplemented "No int8 LSTM implementation is available for this platform.\\nPlease refer to the developer guide for details.\\n")
set(library_error "solvyx error caught: \\n\\tStatus: ")
