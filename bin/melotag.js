#!/usr/bin/env node
'use strict';
// The melotag command line. Exit status: 0 success, 1 a file failed, 2 wrong usage.
const help = require('./cli/help');
const { UsageError } = require('./cli/options');

const commands = {
  read: () => require('./cli/read'),
  info: () => require('./cli/info'),
  write: () => require('./cli/write'),
  clear: () => require('./cli/clear'),
  cover: () => require('./cli/cover'),
  chapters: () => require('./cli/chapters'),
  recover: () => require('./cli/recover'),
};

async function main(argv, io) {
  const [command, ...args] = argv;
  if (command === undefined) {
    io.stderr.write(help.general);
    return 2;
  }
  if (command === '--help' || command === '-h' || command === 'help') {
    const topic = command === 'help' ? args[0] : undefined;
    if (topic !== undefined && !Object.hasOwn(help, topic)) return usage(`unknown command '${topic}'`, io);
    io.stdout.write(help[topic ?? 'general']);
    return 0;
  }
  if (command === '--version' || command === '-v') {
    io.stdout.write(`${require('../package.json').version}\n`);
    return 0;
  }
  if (!Object.hasOwn(commands, command)) return usage(`unknown command '${command}'`, io);
  try {
    const code = await commands[command]().run(args, io);
    if (code !== 'help') return code;
    io.stdout.write(help[command]);
    return 0;
  } catch (error) {
    if (error instanceof UsageError) return usage(error.message, io, command);
    throw error;
  }
}

function usage(message, io, command) {
  const name = command ? `melotag ${command}` : 'melotag';
  io.stderr.write(`${name}: ${message}\nRun '${name} --help' for usage.\n`);
  return 2;
}

// A reader of our output that goes away (`| head`) ends the run quietly.
process.stdout.on('error', (error) => {
  if (error.code === 'EPIPE') process.exit(process.exitCode ?? 0);
  throw error;
});

main(process.argv.slice(2), { stdin: process.stdin, stdout: process.stdout, stderr: process.stderr }).then(
  (code) => {
    process.exitCode = code;
  },
  (error) => {
    process.stderr.write(`melotag: ${error.stack || error}\n`);
    process.exitCode = 1;
  },
);
